# QuickJS from the source that scripts/install-deps.sh unpacks into third_party/quickjs.
set(QUICKJS_DIR ${CMAKE_SOURCE_DIR}/third_party/quickjs)
if(EXISTS ${QUICKJS_DIR}/quickjs.h)
  file(READ ${QUICKJS_DIR}/VERSION QUICKJS_VERSION)
  string(STRIP "${QUICKJS_VERSION}" QUICKJS_VERSION)
  add_library(quickjs STATIC
    ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/libregexp.c ${QUICKJS_DIR}/libunicode.c
    ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/dtoa.c)
  target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
  target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${QUICKJS_VERSION}")
  target_compile_options(quickjs PRIVATE -w -funsigned-char)
  target_link_libraries(quickjs PUBLIC m Threads::Threads)
else()
  message(WARNING "QuickJS source missing: run scripts/install-deps.sh")
endif()
