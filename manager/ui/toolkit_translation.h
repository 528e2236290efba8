// The toolkit's own texts (the standard buttons of message boxes, the file and folder dialogs) in
// the system's language; the program's own texts are Chinese whatever the language.
#pragma once

namespace kovra::manager {

// Loads the toolkit's translation for the system's language into the running application, when the
// system has one installed. Call once, after the application object exists and before any window.
void LoadToolkitTranslation();

}  // namespace kovra::manager
