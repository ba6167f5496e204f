#pragma once

namespace rankvane {

// Registers the translation of the core's own exceptions into Python ones;
// the standard ones keep the binding's usual translation (ValueError,
// IndexError, ...).
void register_error_translation();

}  // namespace rankvane
