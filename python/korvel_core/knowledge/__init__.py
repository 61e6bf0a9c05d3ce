"""korvel_core.knowledge: multimodal content (images, audio, documents) turned into text."""
