find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Program bundles (zip) are read by our own reader of the central directory, with
# zlib, libbz2 and libzstd for the deflate, bzip2 and zstd entries.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(zstd REQUIRED)
