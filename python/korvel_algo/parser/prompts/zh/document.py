"""Stand-in for the Chinese document templates (korvel_algo.parser.prompts.zh.document)."""

PROMPT_FOR_FILE = """\
把附带的文档转换为保留其内容的纯文本：按原有顺序保留标题、段落、列表和表格（逐行写成文字）。
省略页码、页眉和页脚。"""

PROMPT_FOR_HTML = """\
把下面的网页转换为保留其内容的纯文本：按原有顺序保留标题、小标题、段落、列表和表格。
省略导航、广告、脚本和样式。

<html>
{html}
</html>"""
