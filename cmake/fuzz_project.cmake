# Shared set-up of the fuzz projects: clang with libFuzzer, AddressSanitizer and UBSan, and the
# sources of base and links (the linker takes only what a target reaches).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -g -O1 -fno-omit-frame-pointer
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

file(GLOB base_sources CONFIGURE_DEPENDS ${TOLVO_SOURCE_DIR}/src/base/*.cpp)
file(GLOB links_sources CONFIGURE_DEPENDS ${TOLVO_SOURCE_DIR}/src/links/*.cpp)
