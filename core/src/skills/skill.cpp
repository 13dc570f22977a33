/*
 * Builds the five built-in skill configurations, each a name, a one-line description and a system
 * prompt, by calling SkillConfig::make and chaining with_system_prompt on the temporary it
 * returns. Model, token limit and temperature stay unset and the version keeps its default.
 */
#include "skills/skill.h"

namespace bw {

// The {target_language} and {style} markers below are plain text for the model to read, not
// template placeholders: nothing substitutes them.

SkillConfig summarize_skill() {
  // with_system_prompt is rvalue-qualified, so it chains here on make's temporary; a named
  // SkillConfig would need std::move first.
  return SkillConfig::make("summarize", "Summarize text into a concise form")
      .with_system_prompt(
          "You are a summarization assistant. Summarize the following text concisely while "
          "preserving the key points and main ideas. Be clear and direct.");
}

SkillConfig translate_skill() {
  return SkillConfig::make("translate", "Translate text between languages")
      .with_system_prompt(
          "You are a translation assistant. Translate the following text to {target_language}. "
          "Preserve the meaning, tone, and style of the original text.");
}

SkillConfig extract_skill() {
  // Asking for JSON is prompt text only; nothing here checks what the model returns.
  return SkillConfig::make("extract", "Extract structured information from text")
      .with_system_prompt(
          "You are an information extraction assistant. Extract the requested information "
          "from the following text. Format the output as JSON.");
}

SkillConfig rewrite_skill() {
  return SkillConfig::make("rewrite", "Rewrite text in a different style or tone")
      .with_system_prompt(
          "You are a writing assistant. Rewrite the following text according to the specified "
          "style: {style}. Maintain the core meaning while adjusting the tone and presentation.");
}

SkillConfig qa_skill() {
  return SkillConfig::make("qa", "Answer questions based on provided context")
      .with_system_prompt(
          "You are a question answering assistant. Based on the provided context, answer the "
          "user's question accurately and concisely. If the answer cannot be determined from "
          "the context, say so.");
}

}  // namespace bw
