; Markdown inline text: emphasis, code spans, links and images.

(emphasis) @markup.italic
(strong_emphasis) @markup.strong
(strikethrough) @markup.strikethrough

(code_span) @markup.raw

[
  (emphasis_delimiter)
  (code_span_delimiter)
] @punctuation.delimiter

[
  (link_text)
  (image_description)
  (link_label)
] @markup.link

[
  (link_destination)
  (uri_autolink)
  (email_autolink)
] @markup.link

(link_title) @string

(image ["!" "[" "]" "(" ")"] @punctuation.delimiter)
(inline_link ["[" "]" "(" ")"] @punctuation.delimiter)
(full_reference_link ["[" "]"] @punctuation.delimiter)
(shortcut_link ["[" "]"] @punctuation.delimiter)

[
  (backslash_escape)
  (hard_line_break)
] @string.escape
