// COM object foundation: the live-object count, the non-delegating unknown and aggregation.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstddef>
#include <exception>
#include <new>

#ifndef NAME
#define NAME(x) TEXT(x)
#endif

#ifndef CheckPointer
#define CheckPointer(p, ret) \
  do {                       \
    if ((p) == nullptr) {    \
      return (ret);          \
    }                        \
  } while (0)
#endif

#ifndef UNITS
#define UNITS 10000000
#endif
#ifndef MILLISECONDS
#define MILLISECONDS 1000
#endif
#ifndef MAX_TIME
#define MAX_TIME 0x7FFFFFFFFFFFFFFFLL
#endif

// The non-delegating half of an aggregatable object: the real reference count and interface map.
#ifndef INONDELEGATINGUNKNOWN_DEFINED
#define INONDELEGATINGUNKNOWN_DEFINED
struct INonDelegatingUnknown {
  virtual STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual STDMETHODIMP_(ULONG) NonDelegatingAddRef() = 0;
  virtual STDMETHODIMP_(ULONG) NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;
#endif

// Every object of the layer counts itself here, so DllCanUnloadNow can tell whether anything lives.
class CBaseObject {
 public:
  explicit CBaseObject(LPCTSTR pName);
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  virtual ~CBaseObject();

  static LONG ObjectsActive();

 private:
  static LONG m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
  CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CUnknown() override = default;

  // The unknown every added interface delegates to: the aggregating owner, or ourselves.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

 protected:
  volatile LONG m_cRef;

 private:
  const LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with one reference added.
STDAPI GetInterface(LPUNKNOWN pUnk, void** ppv);

// A task-memory copy of a wide string (the caller frees it with CoTaskMemFree).
STDAPI AMGetWideString(LPCWSTR pszString, LPWSTR* ppszReturn);

// IUnknown of an added interface: everything goes to the object's outer unknown.
#define DECLARE_IUNKNOWN                                                  \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {         \
    return GetOwner()->QueryInterface(riid, ppv);                         \
  }                                                                       \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Creation function of a factory template.
typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Initialisation routine of a factory template, called at process attach and detach.
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

// The body of a factory template's creation function: `make` constructs the object with
// new (std::nothrow). No exception crosses the COM boundary; an object that could not be made
// stores E_OUTOFMEMORY (E_FAIL for any other exception). A failure the constructor stored in
// *phr is left for the class factory to act on.
template <class Make>
CUnknown* CreateGuarded(HRESULT* phr, Make make) {
  if (phr == nullptr) return nullptr;
  CUnknown* object = nullptr;
  try {
    object = make();
  } catch (const std::bad_alloc&) {
    object = nullptr;  // a member could not be allocated
  } catch (const std::exception&) {
    *phr = E_FAIL;
    return nullptr;
  }
  if (object == nullptr) *phr = E_OUTOFMEMORY;
  return object;
}
