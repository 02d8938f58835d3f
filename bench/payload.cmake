# The block-list payload of 1,000,000 addresses decoded to address lists,
# against the openssl command line on the same body.
tarnwall_benchmark(payload_bench SOURCES payload_bench.cpp LIBS net refserver)
