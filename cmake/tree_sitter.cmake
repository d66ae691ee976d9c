# tree-sitter's C runtime from the npm package `tree-sitter` (cmake/grammars/package.json), which loads
# grammar ABI 13 to 15; Debian's libtree-sitter0 stops at 14 while current grammars are 15.
# scripts/install-grammars.sh puts the packages into third_party/grammars; a configure without them
# runs it once.
set(QUARN_GRAMMAR_MODULES ${CMAKE_SOURCE_DIR}/third_party/grammars/node_modules)
set(QUARN_TREE_SITTER_DIR ${QUARN_GRAMMAR_MODULES}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/third_party/grammars/package-lock.json
   OR NOT EXISTS ${QUARN_TREE_SITTER_DIR}/src/lib.c)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/install-grammars.sh RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${QUARN_TREE_SITTER_DIR}/src/lib.c)
    message(FATAL_ERROR "tree-sitter sources missing: scripts/install-grammars.sh failed")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/cmake/grammars/package-lock.json)

add_library(quarn_tree_sitter STATIC ${QUARN_TREE_SITTER_DIR}/src/lib.c)
target_include_directories(quarn_tree_sitter SYSTEM PUBLIC ${QUARN_TREE_SITTER_DIR}/include)
target_include_directories(quarn_tree_sitter PRIVATE ${QUARN_TREE_SITTER_DIR}/src)
target_compile_definitions(quarn_tree_sitter PRIVATE _DEFAULT_SOURCE)
target_compile_options(quarn_tree_sitter PRIVATE -w)
# Grammars define their scanner functions with an empty C parameter list, which clang's function-type
# sanitizer takes for another type than the runtime's pointer to them: it would stop a sound call.
if((QUARN_FUZZ OR QUARN_SANITIZE) AND CMAKE_C_COMPILER_ID MATCHES "Clang")
  target_compile_options(quarn_tree_sitter PRIVATE -fno-sanitize=function)
endif()
set_target_properties(quarn_tree_sitter PROPERTIES POSITION_INDEPENDENT_CODE ON)
