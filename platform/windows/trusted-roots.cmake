# The system certificate store (CertOpenSystemStoreW and friends).
target_link_libraries(platform PUBLIC crypt32)
