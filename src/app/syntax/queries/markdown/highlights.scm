; Markdown blocks. The text inside headings, paragraphs and table cells is coloured by markdown_inline,
; which the injections hand it to; these patterns colour the block structure around it.

(atx_heading) @markup.heading
(setext_heading) @markup.heading

[
  (list_marker_plus)
  (list_marker_minus)
  (list_marker_star)
  (list_marker_dot)
  (list_marker_parenthesis)
] @markup.list

[
  (block_quote_marker)
  (block_continuation)
] @markup.quote

(thematic_break) @punctuation.special

; The fence's own lines keep their delimiter and language colours: only the code between is raw.
[
  (indented_code_block)
  (code_fence_content)
] @markup.raw

(fenced_code_block_delimiter) @punctuation.delimiter
(info_string) @label

(link_reference_definition (link_label) @markup.link)
(link_destination) @markup.link
(link_title) @string

(pipe_table_header) @markup.heading
[
  (pipe_table_delimiter_row)
  "|"
] @punctuation.delimiter

(backslash_escape) @string.escape
