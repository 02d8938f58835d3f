# The installer trust check verifies CMS signatures with OpenSSL.
find_package(OpenSSL REQUIRED)
target_link_libraries(platform PUBLIC OpenSSL::Crypto)
