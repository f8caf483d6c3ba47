// The combo box and the list box: the entries and the selected index live in the model; the Qt
// widgets only show them.
#include <QAbstractListModel>
#include <QComboBox>
#include <QKeyEvent>
#include <QListView>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>

#include "Controls.h"
#include "FormValues.h"
#include "Forms.h"

// ---- TComboBox ----

namespace {

class ComboBoxView : public TControlView<QComboBox, TComboBox> {
public:
    explicit ComboBoxView(TComboBox* control) : TControlView(control)
    {
        setEditable(false);
        setMaxVisibleItems(24);
        // A pick, a key step or a wheel step: every change of the widget's index comes from the
        // user, since the control's changes are applied with signals blocked.
        connect(this, &QComboBox::currentIndexChanged, this, [this](int i) { Guard([&] { FControl->UserSelect(i); }); });
    }
};

} // namespace

TComboBox::TComboBox() : FItems([this] { ItemsChanged(); }) { SetView(std::make_unique<ComboBoxView>(this)); }

QComboBox* TComboBox::combo() const { return static_cast<QComboBox*>(View()); }

void TComboBox::ItemsChanged()
{
    // The widget catches up once per turn of the loop, so restoring a long history costs no
    // rebuild per entry.
    if (FRefreshPending)
        return;
    FRefreshPending = true;
    QTimer::singleShot(0, combo(), [this] { RefreshView(); });
}

void TComboBox::RefreshView()
{
    FRefreshPending = false;
    QComboBox* c = combo();
    const QSignalBlocker block(c);
    c->clear();
    c->addItems(FItems.List());
    SyncSelection();
}

void TComboBox::SyncSelection()
{
    if (FRefreshPending)
        return; // the refresh syncs it
    const QSignalBlocker block(combo());
    combo()->setCurrentIndex(FItemIndex >= 0 && FItemIndex < FItems.Count() ? FItemIndex : -1);
}

void TComboBox::SetItemIndex(int index)
{
    if (index == FItemIndex) {
        SyncSelection();
        return;
    }
    FItemIndex = index;
    SyncSelection();
    if (OnChange)
        OnChange(this);
}

void TComboBox::UserSelect(int index)
{
    if (index < 0)
        return SyncSelection();
    SetItemIndex(index);
}

bool TComboBox::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"ItemIndex") {
        FItemIndex = FormValues::Int(value); // no event while the definition is read
        SyncSelection();
    } else if (name == u"ListBoxResource") {
        FListBoxResource = FormValues::String(value);
    } else {
        return TControl::SetDefinitionProperty(name, value);
    }
    return true;
}

// ---- TListBox ----

class ListBoxModel : public QAbstractListModel {
public:
    explicit ListBoxModel(const TListBoxStrings* items) : FItems(items) {}
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : FRows; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid() || index.row() >= FItems->Count())
            return {};
        return FItems->List().at(index.row());
    }
    void Refresh()
    {
        beginResetModel();
        FRows = FItems->Count();
        endResetModel();
    }

private:
    const TListBoxStrings* FItems;
    int FRows = 0;
};

class ListBoxView : public TControlView<QListView, TListBox> {
public:
    explicit ListBoxView(TListBox* control) : TControlView(control), FListModel(&control->FItems)
    {
        setModel(&FListModel);
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setLayoutMode(QListView::Batched);
        setBatchSize(2000);
        // The highlight and the focus entry show the control's index and nothing else: what the
        // toolkit moves by itself (a focus entry on taking the focus, Ctrl+Space, its arrow keys
        // that the control does not take) is put back at once. The control's own changes are
        // made with these signals blocked.
        connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { SyncSelection(); });
        connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SyncSelection(); });
    }

    // Entries change one at a time; the widget catches up once per turn of the loop, so a
    // fill costs no work per entry in the view.
    void ScheduleRefresh(bool toTop)
    {
        FToTop = FToTop || toTop;
        if (FPending)
            return;
        FPending = true;
        QTimer::singleShot(0, this, [this] { Refresh(); });
    }

    void Refresh()
    {
        FPending = false;
        FListModel.Refresh();
        SyncSelection();
        if (FToTop)
            scrollToTop();
        FToTop = false;
    }

    void SyncSelection()
    {
        if (FPending)
            return; // the refresh syncs it
        const QSignalBlocker block(selectionModel());
        const int i = FControl->ItemIndex();
        if (i >= 0 && i < FListModel.rowCount({})) {
            const QModelIndex idx = FListModel.index(i);
            selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect);
        } else {
            selectionModel()->clear();
        }
        viewport()->update();
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        const QModelIndex idx = indexAt(e->position().toPoint());
        if (idx.isValid())
            Guard([&] { FControl->UserSelect(idx.row()); });
    }
    // A drag over the entries picks nothing more; the second press of a double click picks like
    // any press.
    void mouseMoveEvent(QMouseEvent*) override {}
    void mouseReleaseEvent(QMouseEvent*) override {}
    void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }

    // Typing a name's first letters: the toolkit's matching (letters typed in quick succession
    // add up, the selected name's own letter goes on to the next such name) from the control's
    // entry, and the match is picked through the control.
    void keyboardSearch(const QString& text) override
    {
        int row = -1;
        {
            const QSignalBlocker block(selectionModel());
            QListView::keyboardSearch(text);
            if (currentIndex().isValid())
                row = currentIndex().row();
        }
        SyncSelection();
        if (row >= 0)
            Guard([&] { FControl->UserSelect(row); });
        ScrollToSelected();
    }

    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Space && (e->modifiers() & Qt::ControlModifier)) {
            e->accept(); // neither a toggle of the highlight nor a space typed into a name
            return;
        }
        const int page = std::max(1, viewport()->height() / std::max(1, sizeHintForRow(0)));
        TListBox::Step step;
        switch (e->key()) {
        case Qt::Key_Up: step = TListBox::Step::Up; break;
        case Qt::Key_Down: step = TListBox::Step::Down; break;
        case Qt::Key_PageUp: step = TListBox::Step::PageUp; break;
        case Qt::Key_PageDown: step = TListBox::Step::PageDown; break;
        case Qt::Key_Home: step = TListBox::Step::Home; break;
        case Qt::Key_End: step = TListBox::Step::End; break;
        default: QListView::keyPressEvent(e); return;
        }
        Guard([&] { FControl->UserStep(step, page); });
        ScrollToSelected();
    }

private:
    void ScrollToSelected()
    {
        const int i = FControl->ItemIndex();
        if (i >= 0 && i < FListModel.rowCount({}))
            scrollTo(FListModel.index(i));
    }

    ListBoxModel FListModel;
    bool FPending = false;
    bool FToTop = false;
};

TListBox::TListBox() : FItems([this] { ItemsChanged(false); }) { SetView(std::make_unique<ListBoxView>(this)); }

ListBoxView* TListBox::view() const { return static_cast<ListBoxView*>(View()); }

void TListBox::ItemsChanged(bool cleared) { view()->ScheduleRefresh(cleared || FItems.Count() == 0); }

void TListBox::SetItemIndex(int index)
{
    if (index == FItemIndex)
        return;
    FItemIndex = index;
    view()->SyncSelection();
    if (OnChange)
        OnChange(this);
}

void TListBox::UserSelect(int index) { SetItemIndex(index); }

void TListBox::UserStep(Step step, int pageRows)
{
    const int count = FItems.Count();
    if (count == 0)
        return;
    const int i = FItemIndex;
    int next = i;
    switch (step) {
    case Step::Up: next = i > 0 ? i - 1 : (i < 0 ? 0 : i); break;
    case Step::Down: next = i < 0 ? 0 : (i + 1 < count ? i + 1 : (i >= count ? count - 1 : i)); break;
    case Step::PageUp: next = std::max(0, std::min(i, count) - pageRows); break;
    case Step::PageDown: next = std::min(count - 1, std::max(i, 0) + pageRows); break;
    case Step::Home: next = 0; break;
    case Step::End: next = count - 1; break;
    }
    SetItemIndex(next);
}

bool TListBox::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"ItemIndex") {
        FItemIndex = FormValues::Int(value);
    } else if (name == u"MultiSelectStyle" || name == u"Sorted") {
        // One selection at most, entries in the order added: the only modes used.
    } else {
        return TControl::SetDefinitionProperty(name, value);
    }
    return true;
}
