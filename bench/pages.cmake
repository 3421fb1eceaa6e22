# Talks HTTPS to the staged main program with the test adapter, installed stripped as a
# deliverable is. Without the test helpers or the test adapter it is not built.
if(TARGET tessaroll_testhelpers AND TARGET bench_staged_adapter)
  target_link_libraries(bench_pages PRIVATE PkgConfig::GNUTLS)
  add_dependencies(bench_pages ZEFAGPKITessarollMain bench_staged_adapter)
  target_compile_definitions(bench_pages PRIVATE BENCH_TEST_ADAPTER="${BENCH_STAGED_ADAPTER}")
else()
  set_target_properties(bench_pages PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
