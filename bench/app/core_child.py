"""Ends a core a start-up figure started: SIGINT as its owner would, SIGKILL after 20 s."""
import signal
import subprocess


def stop(child):
    child.send_signal(signal.SIGINT)
    try:
        child.wait(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
