// The fatal-error box: the system's text for the last error, then the program ends.
#pragma once

#include <QString>

namespace kovra::manager {

// The system's text for error_number (CR LF at its end); "" when it has none.
QString GetLastOsErrorText(int error_number);

// The box titled "柯瓦网站服务器 - OS Error : " with that text; the caller ends the program.
void ShowFatalOsErrorBox(int error_number);

// Fatal messages of the window runtime show that box and end the program.
void InstallFatalRuntimeErrorHandler();

}  // namespace kovra::manager
