# Test servers (Dovecot, SMTP, MariaDB) as CTest fixtures: filled in with the server scripts.
set(QV_TEST_SERVERS_DIR ${CMAKE_BINARY_DIR}/test-servers)
