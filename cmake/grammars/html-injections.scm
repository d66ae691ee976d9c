; Scripts and styles of an HTML document. A script without a type attribute is JavaScript; one with a
; type is written in the language the type names (module, text/javascript, application/json, ...).
((script_element
  (start_tag) @_tag
  (raw_text) @injection.content)
 (#not-match? @_tag "(?i)\\btype\\s*=")
 (#set! injection.language "javascript"))

((script_element
  (start_tag
    (attribute
      (attribute_name) @_attr
      [(quoted_attribute_value) (attribute_value)] @injection.language))
  (raw_text) @injection.content)
 (#match? @_attr "^(?i)type$"))

((style_element
  (raw_text) @injection.content)
 (#set! injection.language "css"))
