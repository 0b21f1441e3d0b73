// Build tool: writes the program's icon (resource 10) as PNG files for the desktop's icon
// theme, OUTDIR/SIZExSIZE/apps/kelvrin.png. The theme's 48 pixel size gets the 40 pixel
// picture, centred, rather than a blurred enlargement.
#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdio>

#include "platform/pmres.h"

extern const POINTERDEF ptrKelvrin;

static const POINTERIMAGEDEF* Picture(ULONG cx) {
  for (ULONG i = 0; i < ptrKelvrin.cImages; ++i) {
    if (ptrKelvrin.aImages[i].cx == cx) return &ptrKelvrin.aImages[i];
  }
  return nullptr;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const struct {
    int size;    // the theme's size
    ULONG from;  // the picture drawn for it
  } exports[] = {{16, 16}, {32, 32}, {48, 40}};
  for (const auto& e : exports) {
    const POINTERIMAGEDEF* picture = Picture(e.from);
    QImage image = picture ? QImage(picture->apszXpm) : QImage();
    if (image.isNull()) {
      fprintf(stderr, "exporticons: no %lu pixel picture in the icon\n", static_cast<unsigned long>(e.from));
      return 1;
    }
    QImage out(e.size, e.size, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawImage((e.size - image.width()) / 2, (e.size - image.height()) / 2, image);
    painter.end();
    QString dir = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(e.size);
    QString file = dir + "/kelvrin.png";
    if (!QDir().mkpath(dir) || !out.save(file, "PNG")) {
      fprintf(stderr, "exporticons: cannot write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
