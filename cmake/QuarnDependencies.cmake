# Libraries from Debian's packages (scripts/packages.txt) and the few built from source here.

find_package(Threads REQUIRED)
# The Python interpreter itself, found once for every generator and test: a version manager's shim on
# the PATH runs a chain of shell scripts at every start, which a loaded machine turns into seconds.
if(NOT DEFINED CACHE{Python3_EXECUTABLE})
  find_program(QUARN_PYTHON3_ON_PATH python3 REQUIRED)
  execute_process(COMMAND "${QUARN_PYTHON3_ON_PATH}" -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE quarn_python3 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quarn_python3_status)
  if(NOT quarn_python3_status EQUAL 0 OR NOT EXISTS "${quarn_python3}")
    set(quarn_python3 "${QUARN_PYTHON3_ON_PATH}")
  endif()
  set(Python3_EXECUTABLE "${quarn_python3}" CACHE FILEPATH "The Python interpreter of generators and tests")
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
if(QUARN_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()
if(QUARN_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Boost.JSON and Boost.URL are header-only in Debian's Boost 1.81: each is compiled once, here.
add_library(quarn_boost_json STATIC ${CMAKE_SOURCE_DIR}/cmake/boost/json.cpp)
target_link_libraries(quarn_boost_json PUBLIC Boost::headers)
target_compile_definitions(quarn_boost_json PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)

add_library(quarn_boost_url STATIC ${CMAKE_SOURCE_DIR}/cmake/boost/url.cpp)
target_link_libraries(quarn_boost_url PUBLIC Boost::headers)
target_compile_definitions(quarn_boost_url PUBLIC BOOST_URL_NO_LIB)

# Asio (with SSL) and Beast, separately compiled: feature code includes neither Beast nor asio/ssl.
add_library(quarn_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/boost/asio.cpp)
target_link_libraries(quarn_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(quarn_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                                             BOOST_ASIO_NO_DEPRECATED)

include(quickjs)
