# Grammar bundles: each grammar's parser.c (and scanner.c) compiled into libtree-sitter-<name>.so, with
# its highlights.scm and injections.scm, in share/quarn/grammars/<name>/ of the build and install tree.
# The SHA-256 digests of every bundle file are compiled into quarn (grammar_digests.cpp), which loads
# nothing whose digest differs.
set(QUARN_GRAMMAR_OUT ${CMAKE_BINARY_DIR}/share/quarn/grammars)
set(QUARN_NOTICES_OUT ${CMAKE_BINARY_DIR}/share/doc/quarn/third-party)
configure_file(${QUARN_GRAMMAR_MODULES}/tree-sitter/LICENSE ${QUARN_NOTICES_OUT}/tree-sitter.txt COPYONLY)
set(QUARN_GRAMMAR_TARGETS "")
set(QUARN_GRAMMAR_QUERY_FILES "")
set(QUARN_GRAMMAR_TABLE "")

# quarn_grammar(<name> SYMBOL <symbol> SRC <folder> [HIGHLIGHTS files...] [INJECTIONS files...])
#   Query files are concatenated in the order given.
function(quarn_grammar name)
  cmake_parse_arguments(ARG "" "SYMBOL;SRC" "HIGHLIGHTS;INJECTIONS;DEFINES" ${ARGN})
  set(src ${QUARN_GRAMMAR_MODULES}/${ARG_SRC})
  set(sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND sources ${src}/scanner.c)
  endif()
  set(target quarn_grammar_${name})
  add_library(${target} MODULE ${sources})
  target_include_directories(${target} PRIVATE ${src})
  # -O2 keeps the largest generated parsers (cpp: 17 MB of tables) to a few seconds each.
  target_compile_options(${target} PRIVATE -w -O2)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME libtree-sitter-${name}
    LIBRARY_OUTPUT_DIRECTORY ${QUARN_GRAMMAR_OUT}/${name} C_VISIBILITY_PRESET default)
  foreach(kind highlights injections)
    string(TOUPPER ${kind} upper)
    set(text "")
    foreach(f IN LISTS ARG_${upper})
      if(NOT IS_ABSOLUTE ${f})
        set(f ${QUARN_GRAMMAR_MODULES}/${f})
      endif()
      file(READ ${f} part)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
      string(APPEND text "${part}\n")
    endforeach()
    # @ONLY substitution writes the text as it is and only when it changed.
    file(CONFIGURE OUTPUT ${QUARN_GRAMMAR_OUT}/${name}/${kind}.scm CONTENT "@text@" @ONLY)
  endforeach()
  # The package's licence goes with the other third-party notices.
  foreach(up ${src}/.. ${src}/../..)
    foreach(f LICENSE LICENSE.md)
      if(EXISTS ${up}/${f} AND NOT licence_done)
        configure_file(${up}/${f} ${QUARN_NOTICES_OUT}/tree-sitter-${name}.txt COPYONLY)
        set(licence_done TRUE)
      endif()
    endforeach()
  endforeach()
  set(QUARN_GRAMMAR_TARGETS ${QUARN_GRAMMAR_TARGETS} ${target} PARENT_SCOPE)
  set(QUARN_GRAMMAR_QUERY_FILES ${QUARN_GRAMMAR_QUERY_FILES} ${QUARN_GRAMMAR_OUT}/${name}/highlights.scm
    ${QUARN_GRAMMAR_OUT}/${name}/injections.scm PARENT_SCOPE)
  set(QUARN_GRAMMAR_TABLE "${QUARN_GRAMMAR_TABLE}${name}:${ARG_SYMBOL}|" PARENT_SCOPE)
endfunction()

quarn_grammar(bash SYMBOL tree_sitter_bash SRC tree-sitter-bash/src
  HIGHLIGHTS tree-sitter-bash/queries/highlights.scm)
quarn_grammar(c SYMBOL tree_sitter_c SRC tree-sitter-c/src HIGHLIGHTS tree-sitter-c/queries/highlights.scm)
quarn_grammar(cpp SYMBOL tree_sitter_cpp SRC tree-sitter-cpp/src
  HIGHLIGHTS tree-sitter-c/queries/highlights.scm tree-sitter-cpp/queries/highlights.scm
  INJECTIONS tree-sitter-cpp/queries/injections.scm)
quarn_grammar(csharp SYMBOL tree_sitter_c_sharp SRC tree-sitter-c-sharp/src
  HIGHLIGHTS tree-sitter-c-sharp/queries/highlights.scm)
quarn_grammar(css SYMBOL tree_sitter_css SRC tree-sitter-css/src HIGHLIGHTS tree-sitter-css/queries/highlights.scm)
quarn_grammar(go SYMBOL tree_sitter_go SRC tree-sitter-go/src HIGHLIGHTS tree-sitter-go/queries/highlights.scm)
quarn_grammar(html SYMBOL tree_sitter_html SRC tree-sitter-html/src
  HIGHLIGHTS tree-sitter-html/queries/highlights.scm INJECTIONS ${CMAKE_SOURCE_DIR}/cmake/grammars/html-injections.scm)
quarn_grammar(java SYMBOL tree_sitter_java SRC tree-sitter-java/src
  HIGHLIGHTS tree-sitter-java/queries/highlights.scm)
quarn_grammar(javascript SYMBOL tree_sitter_javascript SRC tree-sitter-javascript/src
  HIGHLIGHTS tree-sitter-javascript/queries/highlights.scm tree-sitter-javascript/queries/highlights-jsx.scm
  INJECTIONS tree-sitter-javascript/queries/injections.scm)
quarn_grammar(json SYMBOL tree_sitter_json SRC tree-sitter-json/src
  HIGHLIGHTS tree-sitter-json/queries/highlights.scm)
quarn_grammar(lua SYMBOL tree_sitter_lua SRC @tree-sitter-grammars/tree-sitter-lua/src
  HIGHLIGHTS @tree-sitter-grammars/tree-sitter-lua/queries/highlights.scm
  INJECTIONS @tree-sitter-grammars/tree-sitter-lua/queries/injections.scm)
# Markdown's own queries use the markup captures the editor colours; its inline text (emphasis, code,
# links) is a grammar of its own that the block grammar's injections hand each paragraph to.
quarn_grammar(markdown SYMBOL tree_sitter_markdown
  SRC @tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown/src
  HIGHLIGHTS ${CMAKE_SOURCE_DIR}/src/app/syntax/queries/markdown/highlights.scm
  INJECTIONS @tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown/queries/injections.scm)
quarn_grammar(markdown_inline SYMBOL tree_sitter_markdown_inline
  SRC @tree-sitter-grammars/tree-sitter-markdown/tree-sitter-markdown-inline/src
  HIGHLIGHTS ${CMAKE_SOURCE_DIR}/src/app/syntax/queries/markdown_inline/highlights.scm)
quarn_grammar(php SYMBOL tree_sitter_php SRC tree-sitter-php/php/src
  HIGHLIGHTS tree-sitter-php/queries/highlights.scm INJECTIONS tree-sitter-php/queries/injections.scm)
quarn_grammar(python SYMBOL tree_sitter_python SRC tree-sitter-python/src
  HIGHLIGHTS tree-sitter-python/queries/highlights.scm)
quarn_grammar(ruby SYMBOL tree_sitter_ruby SRC tree-sitter-ruby/src
  HIGHLIGHTS tree-sitter-ruby/queries/highlights.scm)
quarn_grammar(rust SYMBOL tree_sitter_rust SRC tree-sitter-rust/src
  HIGHLIGHTS tree-sitter-rust/queries/highlights.scm INJECTIONS tree-sitter-rust/queries/injections.scm)
quarn_grammar(toml SYMBOL tree_sitter_toml SRC @tree-sitter-grammars/tree-sitter-toml/src
  HIGHLIGHTS @tree-sitter-grammars/tree-sitter-toml/queries/highlights.scm)
# typescript and tsx build on javascript's queries.
quarn_grammar(typescript SYMBOL tree_sitter_typescript SRC tree-sitter-typescript/typescript/src
  HIGHLIGHTS tree-sitter-javascript/queries/highlights.scm tree-sitter-typescript/queries/highlights.scm
  INJECTIONS tree-sitter-javascript/queries/injections.scm)
quarn_grammar(tsx SYMBOL tree_sitter_tsx SRC tree-sitter-typescript/tsx/src
  HIGHLIGHTS tree-sitter-javascript/queries/highlights.scm tree-sitter-javascript/queries/highlights-jsx.scm
             tree-sitter-typescript/queries/highlights.scm
  INJECTIONS tree-sitter-javascript/queries/injections.scm)
quarn_grammar(yaml SYMBOL tree_sitter_yaml SRC @tree-sitter-grammars/tree-sitter-yaml/src
  HIGHLIGHTS @tree-sitter-grammars/tree-sitter-yaml/queries/highlights.scm)

# The digest table, regenerated whenever a library or query changes.
set(QUARN_GRAMMAR_DIGESTS_CPP ${CMAKE_BINARY_DIR}/generated/grammar_digests.cpp)
set(digest_inputs "")
foreach(entry IN LISTS QUARN_GRAMMAR_TARGETS)
  list(APPEND digest_inputs $<TARGET_FILE:${entry}>)
endforeach()
add_custom_command(OUTPUT ${QUARN_GRAMMAR_DIGESTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${QUARN_GRAMMAR_DIGESTS_CPP} -DDIR=${QUARN_GRAMMAR_OUT}
          "-DTABLE=${QUARN_GRAMMAR_TABLE}" -P ${CMAKE_SOURCE_DIR}/cmake/grammar_digests.cmake
  DEPENDS ${QUARN_GRAMMAR_TARGETS} ${digest_inputs} ${QUARN_GRAMMAR_QUERY_FILES}
          ${CMAKE_SOURCE_DIR}/cmake/grammar_digests.cmake
  COMMENT "Digests of the grammar bundles" VERBATIM)
add_custom_target(quarn_grammar_bundles DEPENDS ${QUARN_GRAMMAR_DIGESTS_CPP})

install(DIRECTORY ${QUARN_GRAMMAR_OUT} DESTINATION share/quarn)
install(DIRECTORY ${QUARN_NOTICES_OUT} DESTINATION share/doc/quarn)
