# Reads the configuration through the monitor's own code, and runs the staged monitor (with
# the main program it keeps) on a virtual display. Without the monitor it is not built.
if(TARGET ZEFAGPKITessarollMonitor AND TARGET tessaroll_testhelpers)
  target_link_libraries(bench_monitor PRIVATE tessaroll_monitor_logic)
  add_dependencies(bench_monitor ZEFAGPKITessarollMonitor ZEFAGPKITessarollMain
    ZEFAGPKITessarollWorker)
else()
  set_target_properties(bench_monitor PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
