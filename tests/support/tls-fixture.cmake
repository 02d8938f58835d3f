# TlsFixture: OpenSSL for the test certificates, cpp-httplib (through net) for
# the local HTTPS server.
find_package(OpenSSL REQUIRED)
target_link_libraries(test_support PUBLIC net OpenSSL::SSL OpenSSL::Crypto)
