// The table of registered resources.
#include <map>
#include <tuple>

#include "platform/pmres.h"

namespace {
// Keeps a copy of each registered entry, found again by module, type and id.
std::map<std::tuple<HMODULE, ULONG, ULONG>, RESOURCE> resources;
}

BOOL WinRegisterResources(HMODULE hmod, const RESOURCE* table, ULONG count) {
  if (!table && count) return FALSE;
  for (ULONG i = 0; i < count; ++i) resources[{hmod, table[i].type, table[i].id}] = table[i];
  return TRUE;
}

const RESOURCE* WinFindResource(HMODULE hmod, ULONG type, ULONG id) {
  auto it = resources.find({hmod, type, id});
  // The pointer survives later registrations, as map nodes don't move, but registering the same
  // key again overwrites what it points to.
  return it == resources.end() ? nullptr : &it->second;
}
