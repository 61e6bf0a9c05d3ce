"""Stand-in for the English document templates (korvel_algo.parser.prompts.en.document)."""

PROMPT_FOR_FILE = """\
Turn the attached document into plain text that keeps its content: headings, paragraphs, lists and
tables (as rows of text), in their order. Leave out page numbers, running headers and footers."""

PROMPT_FOR_HTML = """\
Turn the web page below into plain text that keeps its content: the title, headings, paragraphs, lists
and tables, in their order. Leave out navigation, advertising, scripts and styling.

<html>
{html}
</html>"""
