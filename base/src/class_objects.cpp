// The two class-object exports of a module on this layer. In a file of their own so that a module
// that defines them itself does not also pull these in.
#include "kb/base/com_server.h"

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) { return AMovieDllGetClassObject(rClsID, riid, pv); }

STDAPI DllCanUnloadNow() { return AMovieDllCanUnloadNow(); }
