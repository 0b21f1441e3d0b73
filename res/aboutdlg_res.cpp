// Dialog template 14, the about dialog, and bitmaps 13000 to 13004, the five frames of its
// animated eyes. The frames are kept as text pictures and packed into bitmap files of 586
// bytes when the resources are registered.
#include <cstring>

#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"

namespace {

// ---- Bitmaps 13000 to 13004 -----------------------------------------------------------

#define EYES_CX 32
// A frame with fewer than 32 strings would still compile, its missing rows null pointers that
// strlen in PackBitmap cannot take, so each frame has to spell out all its rows, the empty ones
// too.
#define EYES_CY 32
// The pictures, the buffers, the resource table and the loop that fills it all take their size
// from this count. ID_BMP_LAST in kelvrin.h does not: it is written out as 13004 and has to move
// along when a frame is added.
#define EYES_FRAMES 5

// One character a pixel, the top row first: '.' pale grey (the background), '#' black,
// 'o' white.
const char* const apszEyes[EYES_FRAMES][EYES_CY] = {
    // 0 (13000): the glance: eyes wide open, pupils down to the left
    {
        "................................",
        "................................",
        ".......###............###.......",
        "....#########......#########....",
        "...####...####....####...####...",
        "...#.........#....#.........#...",
        "................................",
        "......#####..........#####......",
        ".....##ooo##........##ooo##.....",
        "....##ooooo##......##ooooo##....",
        "....#ooooooo#......#ooooooo#....",
        "...##ooooooo##....##ooooooo##...",
        "...#ooooooooo#....#ooooooooo#...",
        "...#ooooooooo#....#ooooooooo#...",
        "..##ooooooooo##..##ooooooooo##..",
        "..##ooooooooo##..##ooooooooo##..",
        "..#ooooooooooo#..#ooooooooooo#..",
        "..#ooooooooooo#..#ooooooooooo#..",
        "..#ooooooooooo#..#ooooooooooo#..",
        "..#ooooooooooo#..#ooooooooooo#..",
        "..#oo###oooooo#..#oo###oooooo#..",
        "..#######oooo##..#######oooo##..",
        "..#######oooo##..#######oooo##..",
        "...######oooo#....######oooo#...",
        "...######oooo#....######oooo#...",
        "...#####oooo##....#####oooo##...",
        "....#ooooooo#......#ooooooo#....",
        "....##ooooo##......##ooooo##....",
        ".....##ooo##........##ooo##.....",
        "......#####..........#####......",
        "................................",
        "................................",
    },
    // 1 (13001): the resting picture: eyes wide open, pupils in the middle
    {
        "................................",
        "................................",
        ".......###............###.......",
        "....#########......#########....",
        "...####...####....####...####...",
        "...#.........#....#.........#...",
        "................................",
        "......#####..........#####......",
        ".....##ooo##........##ooo##.....",
        "....##ooooo##......##ooooo##....",
        "....#ooooooo#......#ooooooo#....",
        "...##ooooooo##....##ooooooo##...",
        "...#ooooooooo#....#ooooooooo#...",
        "...#ooooooooo#....#ooooooooo#...",
        "..##ooooooooo##..##ooooooooo##..",
        "..##oooo#oooo##..##oooo#oooo##..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..##oooo#oooo##..##oooo#oooo##..",
        "..##ooooooooo##..##ooooooooo##..",
        "...#ooooooooo#....#ooooooooo#...",
        "...#ooooooooo#....#ooooooooo#...",
        "...##ooooooo##....##ooooooo##...",
        "....#ooooooo#......#ooooooo#....",
        "....##ooooo##......##ooooo##....",
        ".....##ooo##........##ooo##.....",
        "......#####..........#####......",
        "................................",
        "................................",
    },
    // 2 (13002): half closed: lids cut the eyes above and below
    {
        "................................",
        "................................",
        ".......###............###.......",
        "....#########......#########....",
        "...####...####....####...####...",
        "...#.........#....#.........#...",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "...###########....###########...",
        "..##ooooooooo##..##ooooooooo##..",
        "..##oooo#oooo##..##oooo#oooo##..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..#ooo#####ooo#..#ooo#####ooo#..",
        "..##oooo#oooo##..##oooo#oooo##..",
        "..##ooooooooo##..##ooooooooo##..",
        "...#ooooooooo#....#ooooooooo#...",
        "...###########....###########...",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
    },
    // 3 (13003): nearly closed: a black band with narrow white slits beside the pupils
    {
        "................................",
        "................................",
        ".......###............###.......",
        "....#########......#########....",
        "...####...####....####...####...",
        "...#.........#....#.........#...",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "..#############..#############..",
        "..#############..#############..",
        "..##oo#####ooo#..##oo#####ooo#..",
        "..##oo#####ooo#..##oo#####ooo#..",
        "..#############..#############..",
        "..#############..#############..",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
    },
    // 4 (13004): closed: a black line
    {
        "................................",
        "................................",
        ".......###............###.......",
        "....#########......#########....",
        "...####...####....####...####...",
        "...#.........#....#.........#...",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "..#############..#############..",
        "..#############..#############..",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
        "................................",
    },
};

// The bitmap file: a 14-byte file header, the 12-byte information header, 16 colours of
// three bytes (blue, green, red), then the rows from the bottom up, two pixels a byte.
#define BMP_CBHEADERS 26
// The pixels follow the headers and the palette directly: 26 + 16 * 3 = 74.
#define BMP_OFFBITS (BMP_CBHEADERS + 16 * 3)
// Rows of a bitmap file are padded to a multiple of four bytes. 32 pixels make 16 bytes, which is
// one already, so no padding is worked out here; a width of 20 would give 10 bytes and need 12.
#define BMP_CBROW (EYES_CX / 2)
// 74 bytes before the pixels and 32 rows of 16 bytes: 74 + 512 = 586.
#define BMP_CBFILE (BMP_OFFBITS + EYES_CY * BMP_CBROW)
// Stops the build when a change to the picture size, the headers or the palette alters the file
// size.
static_assert(BMP_CBFILE == 586, "a frame is a bitmap file of 586 bytes");

// The 16 standard colours as 0xRRGGBB.
const ULONG aulColors[16] = {
    0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
    0xCCCCCC, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};

// These three are positions in aulColors and have to follow any reordering of it. Each must stay
// below 16, as a pixel has only four bits in the packed row.
#define CLRI_BLACK 0
#define CLRI_PALEGRAY 8
#define CLRI_WHITE 15

// One finished bitmap file for each frame. The entries of aAboutResources point into these
// buffers, so they have static storage and outlast the function that fills them.
BYTE abEyes[EYES_FRAMES][BMP_CBFILE];

// Writes the low byte first, whatever the byte order of the machine, as bitmap files want it: 32
// becomes 20 00 in hex. Going byte by byte also lets pb be any address, aligned or not.
void PutUShort(BYTE* pb, USHORT us) {
  pb[0] = (BYTE)(us & 0xFF);
  pb[1] = (BYTE)(us >> 8);
}

// The low half goes first, so 0x12345678 is stored as 78 56 34 12. PackBitmap uses it at offsets
// 2, 10 and 14, which are not multiples of four; storing through a ULONG pointer there would be a
// misaligned access.
void PutULong(BYTE* pb, ULONG ul) {
  PutUShort(pb, (USHORT)(ul & 0xFFFF));
  PutUShort(pb + 2, (USHORT)(ul >> 16));
}

// Turns one picture character into its palette index. Nothing is rejected: a mistyped character, a
// capital 'O' for instance, comes out as background instead of an error.
BYTE ColorIndex(char ch) {
  switch (ch) {
    case '#':
      return CLRI_BLACK;
    case 'o':
      return CLRI_WHITE;
    default:
      return CLRI_PALEGRAY;
  }
}

// Builds a complete bitmap file in pb from one text picture. The caller supplies EYES_CY non-null
// strings and room for BMP_CBFILE bytes; neither is checked. Headers and palette are stored at
// fixed offsets, then the pixels are merged in one by one.
void PackBitmap(const char* const* apszRows, BYTE* pb) {
  // The pixel loop only ORs half bytes into the rows, so they have to start at zero; bits left in
  // the buffer would otherwise mix with the new colour indices.
  memset(pb, 0, BMP_CBFILE);
  pb[0] = 'B';
  pb[1] = 'M';
  PutULong(pb + 2, BMP_CBHEADERS);  // the size of both headers
  PutUShort(pb + 6, EYES_CX / 2);   // hot spot
  PutUShort(pb + 8, EYES_CY / 2);
  // Counted from the start of the file, so a reader finds the first pixel row at byte 74, right
  // behind the palette.
  PutULong(pb + 10, BMP_OFFBITS);
  // The length of the information header, by which readers tell its form. 12 stands for the short
  // one, with width and height of 16 bits each and palette entries of three bytes, so the fields
  // and the palette below have to keep to those sizes.
  PutULong(pb + 14, 12);
  PutUShort(pb + 18, EYES_CX);
  PutUShort(pb + 20, EYES_CY);
  PutUShort(pb + 22, 1);  // planes
  PutUShort(pb + 24, 4);  // bits a pixel
  for (int i = 0; i < 16; ++i) {
    BYTE* pbColor = pb + BMP_CBHEADERS + 3 * i;
    // The lowest byte of 0xRRGGBB is blue, which the file wants first. Entry 1, 0x000080, is
    // written at offset 26 + 3 = 29 as 80 00 00.
    pbColor[0] = (BYTE)(aulColors[i] & 0xFF);
    pbColor[1] = (BYTE)((aulColors[i] >> 8) & 0xFF);
    pbColor[2] = (BYTE)((aulColors[i] >> 16) & 0xFF);
  }
  for (int y = 0; y < EYES_CY; ++y) {
    // The file starts with the bottom row while the picture starts with the top one: y = 0 reads
    // text row 31, y = 31 reads text row 0. Without the reversal the eyes would stand on their
    // heads.
    const char* pszRow = apszRows[EYES_CY - 1 - y];
    size_t cch = strlen(pszRow);
    BYTE* pbRow = pb + BMP_OFFBITS + y * BMP_CBROW;
    for (int x = 0; x < EYES_CX; ++x) {
      // A text row that is too short is filled up with background on the right, and the characters
      // of one that is too long are ignored from the 33rd on. The length check comes first, so
      // nothing behind the end of the string is read.
      BYTE bIndex = ColorIndex((size_t)x < cch ? pszRow[x] : '.');
      // The left pixel of each pair belongs in the high half of the byte: "#o" packs to 0x0F, "o#"
      // to 0xF0 and ".." to 0x88.
      pbRow[x / 2] |= (x % 2) ? bIndex : (BYTE)(bIndex << 4);
    }
  }
}

// ---- Dialog template 14 -----------------------------------------------------------------

#define SS_LINE (WS_VISIBLE | WS_GROUP | SS_TEXT | DT_CENTER | DT_TOP)

// The first entry is the dialog frame itself, the others are its controls. Heights count from the
// bottom, so the OK button at 6 lies below the text lines at 34 to 83. Items with id -1 cannot be
// told apart by id; the version line and the animated picture have ids of their own.
const DLGITEMDEF aAboutDlgItems[] = {
    {WC_FRAME, IDD_ABOUT, "Über Kelvrin", WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER, 16, 18, 224, 104,
     FCF_TITLEBAR | FCF_SYSMENU, nullptr, nullptr},
    {WC_STATIC, -1, "", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 4, 26, 216, 77, 0, nullptr, nullptr},
    {WC_BUTTON, DID_OK, "OK", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 88, 6, 44, 14, 0, nullptr, nullptr},
    {WC_STATIC, IDC_ABOUTVERSION, "Kelvrin", SS_LINE, 72, 83, 80, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "\xFF\x0A", WS_VISIBLE | WS_GROUP | SS_ICON, 12, 77, 21, 16, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Semaphore-Verwaltung", WS_VISIBLE | WS_GROUP | SS_TEXT | DT_LEFT | DT_TOP, 64, 75, 96, 8, 0,
     nullptr, nullptr},
    {WC_STATIC, IDC_ABOUTANIM, "\xFF\xC9\x32", WS_VISIBLE | WS_GROUP | SS_BITMAP, 176, 72, 21, 16, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Startet Programme, sobald ihre Semaphore-Dateien", SS_LINE, 8, 58, 208, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "erscheinen, und zählt jede Aktivierung.", SS_LINE, 8, 49, 208, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Hilfe: F1 oder das Menü Hilfe im Hauptfenster.", SS_LINE, 8, 34, 208, 8, 0, nullptr, nullptr},
};

// The count comes from the array and includes the frame entry, ten in all, so a new control needs
// no change here.
const DLGTEMPLATEDEF dlgAbout = {437, 0, sizeof(aAboutDlgItems) / sizeof(aAboutDlgItems[0]), aAboutDlgItems};

// Not const, because only the dialog in slot 0 is set at compile time. Slots 1 to 5 stay zero
// until RegisterAboutDlgResources has packed the frames, so the table must not be handed out
// before that.
RESOURCE aAboutResources[1 + EYES_FRAMES] = {
    {RT_DIALOG, IDD_ABOUT, &dlgAbout, sizeof(dlgAbout)},
};

}  // namespace

// Packs the frames and fills their slots first and registers last, since the table is incomplete
// until the loop has ended. A repeated call would rewrite the same buffers with the same bytes.
void RegisterAboutDlgResources(void) {
  for (int i = 0; i < EYES_FRAMES; ++i) {
    PackBitmap(apszEyes[i], abEyes[i]);
    // Slot 0 belongs to the dialog, hence the shift by one: frame 0 goes to slot 1 as bitmap
    // 13000, frame 4 to slot 5 as 13004.
    aAboutResources[1 + i] = RESOURCE{RT_BITMAP, (ULONG)(ID_BMP_FIRST + i), abEyes[i], BMP_CBFILE};
  }
  WinRegisterResources(NULLHANDLE, aAboutResources, sizeof(aAboutResources) / sizeof(aAboutResources[0]));
}
