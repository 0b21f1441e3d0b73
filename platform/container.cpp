// The container (WC_CONTAINER) in details view.
#include <QTreeWidget>

#include "platform/pmwnd.h"

namespace pm {
namespace {

// The container in details view: a tree widget without a tree.
QWidget* CreateContainer(WindowRec& rec, QWidget* parent, const ControlInit& init) {
  auto* tree = new QTreeWidget(parent);
  tree->setRootIsDecorated(false);
  tree->setHeaderHidden(true);
  tree->setColumnCount(0);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree->setSelectionMode((rec.style & CCS_MULTIPLESEL) ? QAbstractItemView::MultiSelection
                         : (rec.style & CCS_EXTENDSEL) ? QAbstractItemView::ExtendedSelection
                                                       : QAbstractItemView::SingleSelection);
  tree->setFont(FontFromPresParams(init.presParams, parent ? parent->font() : tree->font()));
  return tree;
}

// Lists move their selection with the cursor keys and find rows by typing.
bool ListOwnsKey(WindowRec&, USHORT vk, USHORT, USHORT fs) {
  switch (vk) {
    case VK_UP:
    case VK_DOWN:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_PAGEUP:
    case VK_PAGEDOWN:
    case VK_HOME:
    case VK_END:
    case VK_SPACE:
      return true;
    case 0:
      return (fs & KC_CHAR) != 0;
    default:
      return false;
  }
}

}  // namespace

const ControlClass kContainerClass = {"#37", CreateContainer, ControlDefProc, ListOwnsKey};

}  // namespace pm
