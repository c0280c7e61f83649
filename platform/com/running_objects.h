// The running-object table of the machine: a process registers an object as the running instance of a
// class (RegisterActiveObject) and any process of the machine finds it (GetActiveObject) until it is
// revoked or its process ends. The system's names and values.
#pragma once

#include "base/guid.h"
#include "base/hresult.h"
#include "base/unknown.h"

#define ACTIVEOBJECT_STRONG 0x0
#define ACTIVEOBJECT_WEAK 0x1

#ifndef MK_S_MONIKERALREADYREGISTERED
#define MK_S_MONIKERALREADYREGISTERED TRELLIS_HR(0x000401E7)
#endif

extern "C" {
// Registers punk as the running object of rclsid: ACTIVEOBJECT_STRONG keeps it alive until revoked;
// ACTIVEOBJECT_WEAK lets it go when the last client that found it releases it. S_OK, or
// MK_S_MONIKERALREADYREGISTERED when the class already has a running object (both stay registered).
TRELLIS_EXPORT HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister);
// E_INVALIDARG for a cookie this process did not get (or revoked already).
TRELLIS_EXPORT HRESULT RevokeActiveObject(DWORD dwRegister, void* pvReserved);
// The running object of rclsid, from this process or another; MK_E_UNAVAILABLE when none runs.
TRELLIS_EXPORT HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);
}
