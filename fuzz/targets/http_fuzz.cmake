# The HTTP targets run the server's connection code for HTTP/1.1 and HTTP/2 over a socket pair: that
# code and what it needs, instrumented for coverage, built once for both. clang 14 cannot assemble
# coroutines with the function-type check of UndefinedBehaviorSanitizer ("Cannot represent a
# difference across sections"): that one check is left out here.
set(CORVANTI_FUZZ_HTTP_FLAGS -fno-sanitize=function)
add_library(corvanti_fuzz_http STATIC
  http_harness.cpp
  ${PROJECT_SOURCE_DIR}/src/http/server.cpp
  ${PROJECT_SOURCE_DIR}/src/http/http1.cpp
  ${PROJECT_SOURCE_DIR}/src/http/http2.cpp
  ${PROJECT_SOURCE_DIR}/src/http/request_parser.cpp
  ${PROJECT_SOURCE_DIR}/src/http/message.cpp
  ${PROJECT_SOURCE_DIR}/src/http/headers.cpp
  ${PROJECT_SOURCE_DIR}/src/http/sse.cpp
  ${PROJECT_SOURCE_DIR}/src/common/asio_impl.cpp
  ${PROJECT_SOURCE_DIR}/src/common/runtime.cpp)
# The helpers without coroutines are the objects the other targets use.
corvanti_fuzz_objects(CORVANTI_FUZZ_HTTP_SHARED src/common/logging.cpp src/common/text.cpp src/common/env.cpp)
target_include_directories(corvanti_fuzz_http PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(corvanti_fuzz_http PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
target_compile_options(corvanti_fuzz_http PRIVATE -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer ${CORVANTI_FUZZ_HTTP_FLAGS} ${CORVANTI_WARNINGS})
target_link_libraries(corvanti_fuzz_http PUBLIC ${CORVANTI_FUZZ_HTTP_SHARED} Boost::headers spdlog::spdlog ICU::uc ICU::i18n
  PkgConfig::NGHTTP2 OpenSSL::Crypto Threads::Threads)

foreach(target http1_fuzz http2_fuzz)
  add_executable(${target} ${target}.cpp)
  target_compile_options(${target} PRIVATE ${CORVANTI_FUZZ_FLAGS} ${CORVANTI_FUZZ_HTTP_FLAGS} ${CORVANTI_WARNINGS})
  target_link_options(${target} PRIVATE ${CORVANTI_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE corvanti_fuzz_http)
endforeach()
