// Static controls (WC_STATIC): texts, group boxes, icons and bitmaps; SM_SETHANDLE swaps
// the picture of an icon or bitmap static. Statics take neither the focus nor mouse
// clicks; both belong to the window below them.
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <cstdlib>
#include <map>

#include "platform/pmwnd.h"

namespace pm {
namespace {

// The bitmap handle each icon or bitmap static shows since SM_SETHANDLE; none for the
// picture its template named.
std::map<HWND, HBITMAP> shownHandles;

// The resource that an icon or bitmap static names: "\xFF" with the id (low byte first),
// or "#id".
ULONG ResourceIdFromText(const std::string& text) {
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF) {
    ULONG lo = static_cast<unsigned char>(text[1]);
    ULONG hi = text.size() >= 3 ? static_cast<unsigned char>(text[2]) : 0;
    return lo | (hi << 8);
  }
  if (!text.empty() && text[0] == '#') return static_cast<ULONG>(strtoul(text.c_str() + 1, nullptr, 10));
  return 0;
}

HMODULE ModuleOfDialog(WindowRec& rec) {
  WindowRec* parent = FindWindow(rec.parent);
  return parent ? Ext(*parent).hmodResources : 0;
}

Qt::Alignment TextAlignment(ULONG style) {
  Qt::Alignment a = (style & DT_CENTER) ? Qt::AlignHCenter : (style & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
  a |= (style & DT_VCENTER) ? Qt::AlignVCenter : (style & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
  return a;
}

QWidget* CreateStatic(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  QWidget* widget;
  switch (rec.style & 0x0F) {
    case SS_GROUPBOX: {
      auto* box = new QGroupBox(QString::fromStdString(rec.text), parent);
      rec.onTextChanged = [](WindowRec& r) {
        if (auto* b = qobject_cast<QGroupBox*>(r.widget)) b->setTitle(QString::fromStdString(r.text));
      };
      widget = box;
      break;
    }
    case SS_ICON:
    case SS_BITMAP: {
      auto* label = new QLabel(parent);
      label->setAlignment(Qt::AlignCenter);
      ULONG id = ResourceIdFromText(rec.text);
      if ((rec.style & 0x0F) == SS_ICON) {
        QIcon icon;
        if (LoadIconResource(ModuleOfDialog(rec), id, &icon)) label->setPixmap(icon.pixmap(QSize(32, 32)));
      } else if (const RESOURCE* res = WinFindResource(ModuleOfDialog(rec), RT_BITMAP, id)) {
        QImage image = QImage::fromData(static_cast<const uchar*>(res->data), static_cast<int>(res->cb), "BMP");
        if (!image.isNull()) label->setPixmap(QPixmap::fromImage(image));
      }
      rec.onDestroy = [](WindowRec& r) { shownHandles.erase(r.hwnd); };
      widget = label;
      break;
    }
    default: {
      auto* label = new QLabel(parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(TextAlignment(rec.style));
      label->setWordWrap((rec.style & DT_WORDBREAK) != 0);
      auto show = [](WindowRec& r) {
        auto* l = qobject_cast<QLabel*>(r.widget);
        if (!l) return;
        QString text = QString::fromStdString(r.text);
        if (r.style & DT_MNEMONIC) text.remove(QLatin1Char('~'));
        l->setText(text);
      };
      rec.widget = label;
      show(rec);
      rec.onTextChanged = show;
      widget = label;
      break;
    }
  }
  widget->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : widget->font()));
  // Clicks on static controls belong to the window below them, as on the classic desktop.
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  widget->setFocusPolicy(Qt::NoFocus);
  return widget;
}

bool IsPictureStatic(const WindowRec& rec) {
  ULONG kind = rec.style & 0x0F;
  return kind == SS_ICON || kind == SS_BITMAP;
}

MRESULT StaticProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  WindowRec* rec = FindWindow(hwnd);
  auto* label = rec && IsPictureStatic(*rec) ? qobject_cast<QLabel*>(rec->widget) : nullptr;
  switch (msg) {
    case SM_SETHANDLE: {
      if (!label) return MRFROMLONG(FALSE);
      HBITMAP hbm = LONGFROMMP(mp1);
      QImage image = BitmapImage(hbm);
      if (hbm && image.isNull()) return MRFROMLONG(FALSE);
      label->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
      // At once, not with the next paint that happens to come.
      label->repaint();
      shownHandles[hwnd] = hbm;
      return MRFROMLONG(TRUE);
    }
    case SM_QUERYHANDLE: {
      auto it = shownHandles.find(hwnd);
      return MRFROMLONG(it == shownHandles.end() ? 0 : it->second);
    }
    default:
      return ControlDefProc(hwnd, msg, mp1, mp2);
  }
}

bool StaticOwnsKey(WindowRec&, USHORT, USHORT, USHORT) { return false; }

}  // namespace

const ControlClass kStaticClass = {"#5", CreateStatic, StaticProc, StaticOwnsKey};

}  // namespace pm
