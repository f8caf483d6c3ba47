/*
 * Keeps the control tree and its layout, and defines the simple controls that sit on it. A setter
 * stores the new bounds or alignment in the control, then RealignTree lays out the whole tree from
 * its root, pushes each control's geometry to its Qt view, and only at the end raises OnResize of
 * the controls whose size changed. Views turn the user's clicks, keys and drags into the control's
 * User* calls through Guard, and those calls go through the same setters as program code.
 * Definition properties arrive by name through SetDefinitionProperty; each subclass handles its
 * own names and passes the rest to its base.
 */
#include "Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSizeGrip>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "Forms.h"
#include "FormValues.h"

namespace {

QRect roundRect(const QRectF& r)
{
    const int l = int(std::lround(r.left())), t = int(std::lround(r.top()));
    const int rt = int(std::lround(r.left() + r.width())), b = int(std::lround(r.top() + r.height()));
    return QRect(l, t, std::max(0, rt - l), std::max(0, b - t));
}

} // namespace

// ---- TControl ----

TControl::TControl() = default;

TControl::~TControl()
{
    if (FView) {
        // The children's views are theirs: take them off this view before it goes. And nothing
        // this view does while it goes may reach the control, whose own part is gone already.
        for (TControl* c : FChildren)
            if (c->FView)
                c->FView->setParent(nullptr);
        FView->blockSignals(true);
        for (QObject* part : FView->findChildren<QObject*>())
            part->blockSignals(true);
        FView.reset();
    }
    // Children are not deleted here; they only lose their parent link.
    for (TControl* c : FChildren)
        c->FParent = nullptr;
    // Removes this control from its parent's list, so the parent never reaches a deleted child.
    if (FParent) {
        auto& sib = FParent->FChildren;
        sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
    }
}

void TControl::SetView(std::unique_ptr<QWidget> view) { FView = std::move(view); }

void TControl::SetParent(TControl* parent)
{
    // Returning early for the same parent keeps the child from being listed twice.
    if (FParent == parent)
        return;
    if (FParent) {
        auto& sib = FParent->FChildren;
        sib.erase(std::remove(sib.begin(), sib.end(), this), sib.end());
    }
    FParent = parent;
    if (parent) {
        parent->FChildren.push_back(this);
        // The view is moved only when the new parent has a host widget; otherwise it stays where
        // it was.
        if (FView && parent->ChildHost())
            FView->setParent(parent->ChildHost());
    }
    RealignTree({});
}

TControl* TControl::Root()
{
    TControl* c = this;
    while (c->FParent)
        c = c->FParent;
    return c;
}

void TControl::SetAlign(TAlignLayout a)
{
    if (FAlign == a)
        return;
    FAlign = a;
    RealignTree({});
}

void TControl::SetWidth(float w) { SetSize(w, Height()); }
void TControl::SetHeight(float h) { SetSize(Width(), h); }

void TControl::SetSize(float w, float h)
{
    w = std::max(0.0f, w);
    h = std::max(0.0f, h);
    // An unchanged size does nothing: no layout and no OnResize.
    if (!SetBoundsRaw(QRectF(FBounds.left(), FBounds.top(), w, h)))
        return;
    // Passing this control first puts its OnResize ahead of the others that change during layout.
    RealignTree({this});
}

void TControl::SetPosition(float x, float y)
{
    // Exact comparison: any difference in position, however small, lays the tree out again.
    if (FBounds.left() == x && FBounds.top() == y)
        return;
    FBounds.moveTo(x, y);
    RealignTree({});
}

bool TControl::SetBoundsRaw(const QRectF& r)
{
    // A move alone tells neither the parent nor Resized; only a change of width or height does,
    // and the parent hears it before this control's Resized.
    const bool sized = r.width() != FBounds.width() || r.height() != FBounds.height();
    FBounds = r;
    if (FParent && sized)
        FParent->ChildGeometryChanged();
    if (sized)
        Resized();
    return sized;
}

void TControl::AlignChildren(std::vector<TControl*>& changed)
{
    // Edge-aligned children take strips from this rectangle in list order. The Client children
    // then share whatever is left; each of them gets that same rectangle.
    QRectF r = ContentRect();
    auto place = [&](TControl* c, QRectF nr) {
        nr.setWidth(std::max<qreal>(0, nr.width()));
        nr.setHeight(std::max<qreal>(0, nr.height()));
        if (c->SetBoundsRaw(nr) && std::find(changed.begin(), changed.end(), c) == changed.end())
            changed.push_back(c);
    };
    for (TControl* c : FChildren) {
        switch (c->FAlign) {
        case TAlignLayout::Top:
            place(c, QRectF(r.left(), r.top(), r.width(), c->Height()));
            // The clamp keeps the remaining rectangle from turning over. Content 100 high with a
            // Top child of 30 and a Bottom child of 20 leaves 30..80, so a Client child gets
            // height 50. A Top child of 120 leaves height 0.
            r.setTop(std::min(r.bottom(), r.top() + c->Height()));
            break;
        case TAlignLayout::Bottom:
            place(c, QRectF(r.left(), r.bottom() - c->Height(), r.width(), c->Height()));
            r.setBottom(std::max(r.top(), r.bottom() - c->Height()));
            break;
        case TAlignLayout::Left:
            place(c, QRectF(r.left(), r.top(), c->Width(), r.height()));
            r.setLeft(std::min(r.right(), r.left() + c->Width()));
            break;
        case TAlignLayout::Right:
            place(c, QRectF(r.right() - c->Width(), r.top(), c->Width(), r.height()));
            r.setRight(std::max(r.left(), r.right() - c->Width()));
            break;
        default:
            break;
        }
    }
    // Client children are placed only after every edge child, whatever their place in the list.
    for (TControl* c : FChildren)
        if (c->FAlign == TAlignLayout::Client)
            place(c, r);
    // Children are laid out after this level has placed them, so they see their new sizes.
    for (TControl* c : FChildren)
        c->AlignChildren(changed);
}

void TControl::SyncTree()
{
    // Parents sync before children.
    SyncView();
    for (TControl* c : FChildren)
        c->SyncTree();
}

void TControl::RealignTree(std::vector<TControl*> changed)
{
    // While a definition is being read nothing is laid out and no OnResize is raised.
    if (TCommonCustomForm::ReadingDefinition())
        return;
    TControl* root = Root();
    root->AlignChildren(changed);
    root->SyncTree();
    // OnResize runs only after the whole tree has been laid out and synced, so its handlers see
    // the final geometry.
    for (TControl* c : changed)
        c->DoResize();
}

QRect TControl::ChildViewRect(const TControl* child) const { return roundRect(child->FBounds); }

void TControl::SyncView()
{
    // A control without a parent, such as the root, does not set its own view's geometry here.
    if (FView && FParent)
        FView->setGeometry(FParent->ChildViewRect(this));
}

void TControl::DoResize()
{
    // Suppressed while loading, even though the layout itself still runs.
    if (!TCommonCustomForm::Loading() && OnResize)
        OnResize(this);
}

bool TControl::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"Align") {
        SetAlign(FormValues::Align(value));
    } else if (name == u"Position.X") {
        // Each coordinate arrives as its own property, so the other one is kept from the current
        // bounds.
        SetPosition(FormValues::Float(value), Top());
    } else if (name == u"Position.Y") {
        SetPosition(Left(), FormValues::Float(value));
    } else if (name == u"Size.Width") {
        SetSize(FormValues::Float(value), Height());
    } else if (name == u"Size.Height") {
        SetSize(Width(), FormValues::Float(value));
    } else if (name == u"Size.PlatformDefault" || name == u"TabOrder" || name == u"CanFocus" ||
               name == u"DisableFocusEffect" || name == u"Touch.InteractiveGestures" ||
               name == u"Cursor") {
        // Focus effects, gestures, tab order and pointer shapes are the toolkit's own look.
        if (name == u"Cursor" && FView && value == u"crHSplit")
            FView->setCursor(Qt::SplitHCursor);
    } else {
        return false;
    }
    return true;
}

// ---- TPanel, TStatusBar, TLabel ----

TPanel::TPanel()
{
    auto w = std::make_unique<TControlView<QWidget, TPanel>>(this);
    // Without auto-fill the panel would not paint its background.
    w->setAutoFillBackground(true);
    SetView(std::move(w));
}

TStatusBar::TStatusBar()
{
    auto w = std::make_unique<TControlView<QWidget, TStatusBar>>(this);
    w->setAutoFillBackground(true);
    w->setBackgroundRole(QPalette::Window);
    SetView(std::move(w));
    // At construction there is no parent yet, so this lays out only the status bar itself.
    SetAlign(TAlignLayout::Bottom);
}

void TStatusBar::SetShowSizeGrip(bool v)
{
    FShowSizeGrip = v;
    // The grip is made on the first true and then only hidden or shown. As a Qt child of the view
    // it goes with the view.
    if (v && !FGrip) {
        FGrip = new QSizeGrip(View());
    }
    if (FGrip)
        FGrip->setVisible(v);
    // Places the grip at once.
    SyncView();
}

void TStatusBar::SyncView()
{
    TControl::SyncView();
    if (FGrip) {
        const QSize s = FGrip->sizeHint();
        // Uses the view's size as the base call has just set it. The grip sits in the bottom-right
        // corner at its hinted size.
        FGrip->setGeometry(View()->width() - s.width(), View()->height() - s.height(), s.width(), s.height());
        // Keeps the grip above the child views in the same corner.
        FGrip->raise();
    }
}

bool TStatusBar::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"ShowSizeGrip") {
        SetShowSizeGrip(FormValues::Bool(value));
        return true;
    }
    return TControl::SetDefinitionProperty(name, value);
}

TLabel::TLabel()
{
    auto l = std::make_unique<TControlView<QLabel, TLabel>>(this);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // Plain text: any markup in the text is shown as it is.
    l->setTextFormat(Qt::PlainText);
    SetView(std::move(l));
}

QLabel* TLabel::label() const { return static_cast<QLabel*>(View()); }

void TLabel::SetText(const QString& text)
{
    FText = text;
    label()->setText(text);
}

void TLabel::SetWordWrap(bool v)
{
    FWordWrap = v;
    label()->setWordWrap(v);
}

bool TLabel::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"Text") {
        SetText(FormValues::String(value));
    } else if (name == u"WordWrap") {
        SetWordWrap(FormValues::Bool(value));
    } else {
        return TControl::SetDefinitionProperty(name, value);
    }
    return true;
}

// ---- TCheckBox ----

namespace {

class CheckBoxView : public TControlView<QCheckBox, TCheckBox> {
public:
    explicit CheckBoxView(TCheckBox* control) : TControlView(control)
    {
        // A click and Space: the toolkit's own toggle.
        connect(this, &QCheckBox::toggled, this, [this](bool on) { Guard([&] { FControl->UserToggle(on); }); });
    }

protected:
    // Enter toggles the box as well, once per press.
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter)
            return QCheckBox::keyPressEvent(e);
        // Auto-repeat is ignored but still accepted, so a held Enter toggles only once.
        if (!e->isAutoRepeat())
            Guard([&] { FControl->UserToggle(!FControl->IsChecked()); });
        e->accept();
    }
};

} // namespace

TCheckBox::TCheckBox() { SetView(std::make_unique<CheckBoxView>(this)); }

QCheckBox* TCheckBox::box() const { return static_cast<QCheckBox*>(View()); }

void TCheckBox::SetText(const QString& text)
{
    FText = text;
    box()->setText(text);
}

void TCheckBox::SetIsChecked(bool v)
{
    {
        // With signals blocked, setting the widget does not come back through toggled.
        QSignalBlocker block(box());
        // The widget is set even when the model does not change, so a widget that toggled itself
        // is brought back in line.
        box()->setChecked(v);
    }
    if (FChecked == v)
        return;
    FChecked = v;
    if (OnChange)
        OnChange(this);
}

void TCheckBox::UserToggle(bool checked) { SetIsChecked(checked); }

bool TCheckBox::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"Text") {
        SetText(FormValues::String(value));
    } else if (name == u"IsChecked") {
        const QSignalBlocker block(box());
        // Stored directly, so OnChange is not raised.
        FChecked = FormValues::Bool(value); // the definition's state raises nothing
        box()->setChecked(FChecked);
    } else {
        return TControl::SetDefinitionProperty(name, value);
    }
    return true;
}

// ---- TButton ----

namespace {

class ButtonView : public TControlView<QPushButton, TButton> {
public:
    explicit ButtonView(TButton* control) : TControlView(control)
    {
        // Keeps the button from becoming a dialog's default when it has focus.
        setAutoDefault(false);
        connect(this, &QPushButton::clicked, this, [this] { Guard([&] { FControl->Click(); }); });
    }
};

} // namespace

TButton::TButton() { SetView(std::make_unique<ButtonView>(this)); }

QPushButton* TButton::button() const { return static_cast<QPushButton*>(View()); }

void TButton::SetText(const QString& text)
{
    FText = text;
    button()->setText(text);
}

void TButton::SetFontSize(float size)
{
    QFont f = button()->font();
    // Pixel size, rounded, at least 1: 12.6 gives 13 and 0.4 gives 1.
    f.setPixelSize(std::max(1, int(std::lround(size))));
    button()->setFont(f);
}

void TButton::SetFontBold(bool bold)
{
    QFont f = button()->font();
    f.setBold(bold);
    button()->setFont(f);
}

void TButton::Click()
{
    if (OnClick)
        OnClick(this);
}

bool TButton::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"Text") {
        SetText(FormValues::String(value));
    } else if (name == u"TextSettings.Font.Size") {
        SetFontSize(FormValues::Float(value));
    } else if (name == u"TextSettings.Font.Style") {
        // Any style without fsBold removes bold.
        SetFontBold(value.contains(u"fsBold"));
    } else if (name == u"StyledSettings") {
        // Family and colour from the style; size and weight from the definition.
    } else {
        return TControl::SetDefinitionProperty(name, value);
    }
    return true;
}

// ---- TSplitter ----

namespace {

class SplitterView : public TControlView<QWidget, TSplitter> {
public:
    explicit SplitterView(TSplitter* control) : TControlView(control) { setCursor(Qt::SplitHCursor); }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        TControl* n = FControl->Neighbour();
        // A press with no neighbour starts no drag.
        if (!n)
            return;
        FDragging = true;
        // Global coordinates: the splitter moves during the drag, so its own coordinates would
        // shift under the mouse.
        FPressX = e->globalPosition().x();
        FPressWidth = n->Width();
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!FDragging)
            return;
        // Width at the press plus the mouse's travel since the press. A width of 200 pressed at x
        // 500 and moved to 530 asks for 230.
        const float w = float(FPressWidth + (e->globalPosition().x() - FPressX));
        Guard([&] { FControl->UserDrag(w); });
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // Only releasing the left button ends the drag.
        if (e->button() == Qt::LeftButton)
            FDragging = false;
    }

private:
    bool FDragging = false;
    qreal FPressX = 0;
    qreal FPressWidth = 0;
};

} // namespace

TSplitter::TSplitter() { SetView(std::make_unique<SplitterView>(this)); }

TControl* TSplitter::Neighbour() const
{
    if (!Parent())
        return nullptr;
    // The left-aligned control whose right edge touches the splitter's left edge.
    for (TControl* c : Parent()->Controls())
        if (c != this && c->Align() == TAlignLayout::Left && std::abs(c->Left() + c->Width() - Left()) < 0.5f)
            return c;
    return nullptr;
}

void TSplitter::UserDrag(float neighbourWidth)
{
    TControl* n = Neighbour();
    if (!n || !Parent())
        return;
    // The maximum is applied first and the minimum last, so MinSize wins when the parent is too
    // narrow. With parent 300, splitter 5 and MinSize 30 the maximum is 265: 280 becomes 265, and
    // 10 becomes 30.
    const float maxWidth = Parent()->Width() - Width() - FMinSize;
    float w = std::min(neighbourWidth, maxWidth);
    w = std::max(w, FMinSize);
    // SetWidth lays the tree out again, so a Client sibling takes up the width that is given or
    // freed.
    n->SetWidth(w);
}

bool TSplitter::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"MinSize") {
        SetMinSize(FormValues::Float(value));
        return true;
    }
    return TControl::SetDefinitionProperty(name, value);
}

// ---- TPosition ----

void TPosition::SetX(float v)
{
    // Exact comparison: FChanged runs only on a real change.
    if (FX == v)
        return;
    FX = v;
    FChanged();
}

void TPosition::SetY(float v)
{
    if (FY == v)
        return;
    FY = v;
    FChanged();
}
