// Graphics: the screen presentation space and bitmaps loaded from the program's bitmap
// resources (bitmap files with the 12-byte or a longer information header), kept in a
// table of handles.
#include <QImage>

#include <map>
#include <set>

#include "platform/pmgpi.h"
#include "platform/pmtest.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

// Handles of their own ranges, so that a stale or foreign number is never taken for one.
constexpr HPS kFirstScreenPs = 0x50000001;
constexpr HBITMAP kFirstBitmap = 0x60000001;

std::set<HPS> screenPs;
HPS nextScreenPs = kFirstScreenPs;
// Bitmaps stay valid across the window system's end and a new start (tests do that), so
// they are kept as images, not as pixmaps of one application.
std::map<HBITMAP, QImage> bitmaps;
HBITMAP nextBitmap = kFirstBitmap;
ULONG cBitmapsLoaded = 0;

}  // namespace

QImage BitmapImage(HBITMAP hbm) {
  auto it = bitmaps.find(hbm);
  return it == bitmaps.end() ? QImage() : it->second;
}

}  // namespace pm

using namespace pm;

HPS WinGetScreenPS(HWND) {
  if (!IsUiThread() || !WindowSystemUp()) return 0;
  HPS hps = nextScreenPs++;
  screenPs.insert(hps);
  return hps;
}

BOOL WinReleasePS(HPS hps) {
  if (!IsUiThread()) return FALSE;
  return screenPs.erase(hps) ? TRUE : FALSE;
}

HBITMAP GpiLoadBitmap(HPS hps, HMODULE hmod, ULONG idBitmap, LONG cx, LONG cy) {
  if (!IsUiThread() || !screenPs.count(hps)) {
    SetLastError(PMERR_INVALID_PARAMETERS);
    return 0;
  }
  const RESOURCE* res = WinFindResource(hmod, RT_BITMAP, idBitmap);
  if (!res || !res->data || !res->cb) {
    SetLastError(PMERR_RESOURCE_NOT_FOUND);
    return 0;
  }
  QImage image = QImage::fromData(static_cast<const uchar*>(res->data), static_cast<int>(res->cb), "BMP");
  if (image.isNull()) {
    SetLastError(PMERR_RESOURCE_NOT_FOUND);
    return 0;
  }
  if (cx > 0 && cy > 0 && image.size() != QSize(cx, cy)) image = image.scaled(cx, cy);
  HBITMAP hbm = nextBitmap++;
  bitmaps[hbm] = image;
  ++cBitmapsLoaded;
  return hbm;
}

BOOL GpiDeleteBitmap(HBITMAP hbm) { return bitmaps.erase(hbm) ? TRUE : FALSE; }

ULONG PmTestBitmapsLoaded() { return cBitmapsLoaded; }
