"""Stand-in for the Chinese profile templates (korvel_algo.user_memory.prompts.zh.profile)."""

PROFILE_INITIAL_EXTRACTION_PROMPT = """\
根据下面的对话为 {user_name} 建立初始档案：关于此人的稳定事实（职业、所在地、家庭、偏好、习惯、目标、技能），
每条都附上支持它的原话。

<conversation>
{conversation}
</conversation>

只记录对话明确说出或明显暗示的关于 {user_name} 的内容；不要记录一时的情绪。

只回复一个 JSON 对象，不要输出其他内容：
{{"profile_items": [{{"category": "<职业、偏好……>", "value": "<事实>", "evidence": "<支持的原话>"}}]}}
"""

PROFILE_UPDATE_PROMPT = """\
根据新的对话更新 {user_name} 的档案。

<current_profile>
{current_profile}
</current_profile>

<conversation>
{conversation}
</conversation>

添加新的事实，修正被对话推翻的事实，其余条目保持不变。

只回复一个 JSON 对象，不要输出其他内容：
{{"profile_items": [{{"category": "<类别>", "value": "<事实>", "evidence": "<支持的原话>"}}]}}
"""

PROFILE_COMPACT_PROMPT = """\
下面的档案过长。请合并重复项，删除已被后续条目取代的条目，最多保留 {max_items} 条，最有用的排在前面。

<profile>
{profile}
</profile>

只回复一个 JSON 对象，不要输出其他内容：
{{"profile_items": [{{"category": "<类别>", "value": "<事实>", "evidence": "<支持的原话>"}}]}}
"""
