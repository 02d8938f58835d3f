# Winsock, for the connection cutter of the HTTPS client.
target_link_libraries(platform PUBLIC ws2_32)
