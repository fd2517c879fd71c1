# The terminal probe (module sysinfo_probe) links the vendor library
# libDataCollect.so at load time and finds it in its own folder.  The vendor
# library is the deployment's; this builds a stand-in of our own with the
# same entry point, installed beside the module.  Tests interpose other
# collectors through the dynamic linker (LD_PRELOAD).
add_library(DataCollect SHARED ${CMAKE_SOURCE_DIR}/src/stub/data_collect.cpp)
set(sysinfo_dir orvane/mod/tradeapi/ctp)
target_link_libraries(sysinfo_probe PRIVATE DataCollect)
set_target_properties(sysinfo_probe PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
if(ORVANE_DEV_OUT)
  set_target_properties(DataCollect PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ORVANE_DEV_OUT}/${sysinfo_dir})
endif()
install(TARGETS DataCollect LIBRARY DESTINATION ${sysinfo_dir})
