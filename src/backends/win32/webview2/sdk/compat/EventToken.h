// The WebView2 SDK header includes "EventToken.h"; mingw-w64 ships it in lower case, which matters on a
// case-sensitive file system.
#pragma once
#include <eventtoken.h>
