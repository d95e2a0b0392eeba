# Warnings are errors for our own code only; third-party headers come in as SYSTEM.
function(velun_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Werror
    # g++ 12 reports false array-bounds and stringop faults on inlined std::vector code.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>
    # Under ASan g++ 12 also reports optional<vector> members as maybe uninitialised.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:${VELUN_SANITIZE}>>:-Wno-maybe-uninitialized>)
  # Boost.Asio's TLS layer (1.74) still calls OpenSSL's deprecated RSA/DH functions:
  # targets that include it set the property VELUN_ASIO_SSL to keep them declared.
  target_compile_definitions(${target} PRIVATE OPENSSL_API_COMPAT=30000
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VELUN_ASIO_SSL>>>:OPENSSL_NO_DEPRECATED>)
endfunction()

# A library of the project: sources, warnings, include root at src/.
function(velun_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  velun_warnings(${target})
endfunction()

# A GoogleTest executable registered with CTest.
function(velun_test target)
  add_executable(${target} ${ARGN})
  velun_warnings(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Code off the packet path (records, settings, handshakes, control): compiled for
# size. A long-running daemon keeps every page of code it has run resident, and
# this code runs rarely; the packet path keeps the default optimisation.
function(velun_compact_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Os>)
  endforeach()
endfunction()
