"""Stand-in for the Chinese picture templates (korvel_algo.parser.prompts.zh.image)."""

PROMPT_FOR_PICTURE = """\
描述这张图片，使看不到它的人也能记住并检索它：图片展示了什么，其中的人物、物体和地点，图中的文字（逐字照录），
以及它的场景。用平实的文字书写；不要猜测图片中没有显示的名字。"""

PROMPT_FOR_MERGE = """\
下面的描述按阅读顺序对应同一张大图的各个部分。请把它们合并成对整张图片的一个描述，不要重复多个部分共有的内容。

<descriptions>
{descriptions}
</descriptions>"""
