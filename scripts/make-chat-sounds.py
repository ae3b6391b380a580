#!/usr/bin/env python3
"""Synthesises the four chat notification tones (web/static/sounds/<name>.wav): short 16-bit
mono WAVs at 22.05 kHz made of decaying sine partials, so no recording is needed.
   scripts/make-chat-sounds.py [output folder]"""
import math
import os
import struct
import sys
import wave

RATE = 22050

# name: list of (start s, length s, frequency Hz, amplitude, decay per s)
TONES = {
    "pop": [(0.0, 0.09, 880.0, 0.55, 40.0), (0.0, 0.06, 1760.0, 0.2, 60.0)],
    "ping": [(0.0, 0.35, 1318.5, 0.5, 9.0), (0.0, 0.2, 2637.0, 0.12, 18.0)],
    "chime": [(0.0, 0.45, 1046.5, 0.35, 6.0), (0.12, 0.5, 1568.0, 0.3, 6.0), (0.24, 0.55, 2093.0, 0.22, 6.0)],
    "ding": [(0.0, 0.6, 987.8, 0.45, 5.0), (0.0, 0.6, 1975.5, 0.12, 8.0), (0.0, 0.4, 2963.3, 0.05, 12.0)],
}


def render(parts):
    length = max(start + dur for start, dur, _, _, _ in parts) + 0.02
    samples = [0.0] * int(length * RATE)
    for start, dur, freq, amp, decay in parts:
        first = int(start * RATE)
        for i in range(int(dur * RATE)):
            t = i / RATE
            attack = min(1.0, t / 0.004)  # no click at the onset
            release = min(1.0, (dur - t) / 0.01)
            samples[first + i] += amp * attack * release * math.exp(-decay * t) * math.sin(2 * math.pi * freq * t)
    return samples


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "web", "static", "sounds")
    os.makedirs(out, exist_ok=True)
    for name, parts in TONES.items():
        data = b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32000)) for s in render(parts))
        with wave.open(os.path.join(out, name + ".wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(data)


if __name__ == "__main__":
    main()
