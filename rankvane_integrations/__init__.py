"""rankvane as a retriever of the retrieval frameworks: a LangChain retriever in
``rankvane_integrations.langchain`` and a LlamaIndex retriever in
``rankvane_integrations.llama_index``. Each submodule imports its own framework
when it is imported; this package imports neither."""

__all__ = ["langchain", "llama_index"]
