// The scroll box (view area) and the image control (image view) with their Qt views.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "Controls.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "FormValues.h"
#include "Forms.h"
#include "Graphics.h"
#include "Paths.h"

// ---- views ----

class ScrollBoxView : public TControlView<QWidget, TScrollBox> {
public:
    explicit ScrollBoxView(TScrollBox* control) : TControlView(control)
    {
        FViewport = new QWidget(this);
        FViewport->setAutoFillBackground(true);
        FViewport->setBackgroundRole(QPalette::Dark);
        FH = new QScrollBar(Qt::Horizontal, this);
        FV = new QScrollBar(Qt::Vertical, this);
        FCorner = new QWidget(this);
        FCorner->setAutoFillBackground(true);
        // A drag, a click, the wheel or the bar's own menu: the position goes through the
        // control, and the bar shows what the control took (it holds a fractional range's end
        // where the bar, in whole pixels, goes one further).
        QObject::connect(FH, &QScrollBar::valueChanged, this, [this](int v) { UserScroll(FControl->HScrollBar(), FH, v); });
        QObject::connect(FV, &QScrollBar::valueChanged, this, [this](int v) { UserScroll(FControl->VScrollBar(), FV, v); });
        FViewport->installEventFilter(this);
    }

    QWidget* Viewport() const { return FViewport; }

    void Sync()
    {
        const float t = TScrollBox::BarThickness;
        const bool h = FControl->HScrollBar()->Visible(), v = FControl->VScrollBar()->Visible();
        const int w = width(), ht = height();
        const int bar = int(t);
        const int vw = std::max(0, w - (v ? bar : 0)), vh = std::max(0, ht - (h ? bar : 0));
        FViewport->setGeometry(0, 0, vw, vh);
        FH->setVisible(h);
        FV->setVisible(v);
        FCorner->setVisible(h && v);
        FH->setGeometry(0, vh, vw, bar);
        FV->setGeometry(vw, 0, bar, vh);
        FCorner->setGeometry(vw, vh, bar, bar);
        const QSignalBlocker bh(FH), bv(FV);
        FH->setRange(0, int(std::ceil(FControl->HScrollBar()->Max())));
        FV->setRange(0, int(std::ceil(FControl->VScrollBar()->Max())));
        FH->setPageStep(std::max(1, vw));
        FV->setPageStep(std::max(1, vh));
        FH->setSingleStep(20);
        FV->setSingleStep(20);
        FH->setValue(int(std::lround(FControl->HScrollBar()->Value())));
        FV->setValue(int(std::lround(FControl->VScrollBar()->Value())));
    }

protected:
    void UserScroll(TScrollBar* bar, QScrollBar* view, int v)
    {
        Guard([&] { bar->SetValue(float(v)); });
        if (view->value() != int(std::lround(bar->Value())))
            Sync();
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (o == FViewport && e->type() == QEvent::Wheel) {
            auto* we = static_cast<QWheelEvent*>(e);
            const QPoint d = we->angleDelta();
            const bool horizontal = (we->modifiers() & Qt::ShiftModifier) || std::abs(d.x()) > std::abs(d.y());
            const float delta = -float(horizontal ? (d.x() ? d.x() : d.y()) : d.y()) / 120.0f * 60.0f;
            TScrollBar* bar = horizontal ? FControl->HScrollBar() : FControl->VScrollBar();
            Guard([&] { bar->SetValue(bar->Value() + delta); });
            return true;
        }
        return QWidget::eventFilter(o, e);
    }
    void resizeEvent(QResizeEvent*) override { Sync(); }

private:
    QWidget* FViewport;
    QScrollBar* FH;
    QScrollBar* FV;
    QWidget* FCorner;
};

class ImageView : public TControlView<QWidget, TImageControl> {
public:
    explicit ImageView(TImageControl* control) : TControlView(control)
    {
        setAcceptDrops(true);
        // Every exposed pixel is painted here, the view area's colour included where the image
        // leaves room, so Qt neither paints the view area beneath nor repaints what a scroll
        // only moves: it blits and asks for the newly exposed strip.
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    }

    void DropCache() { FCache = QImage(); }

protected:
    void paintEvent(QPaintEvent* e) override
    {
        FControl->MarkDrawn();
        QPainter p(this);
        const QImage& img = FControl->Bitmap()->Image();
        // The bitmap fitted into the control's own size (never enlarged, centred), then the
        // control's scale about its top-left corner.
        const double W = FControl->Width(), H = FControl->Height();
        const double bw = img.width(), bh = img.height();
        const double f = img.isNull() ? 0 : std::min({1.0, W / bw, H / bh});
        const double sx = FControl->Scale()->X(), sy = FControl->Scale()->Y();
        const double ox = (W - bw * f) / 2 * sx, oy = (H - bh * f) / 2 * sy;
        const double ex = f * sx, ey = f * sy;
        const QRectF dest(ox, oy, bw * ex, bh * ey);
        const QRect area = img.isNull() || ex <= 0 || ey <= 0 ? QRect() : e->rect().intersected(dest.toAlignedRect());

        // What the image will cover in full; the rest of the exposed region, and all of it
        // under an image with transparency, shows the view area's colour.
        QRect covered;
        if (!area.isEmpty() && !img.hasAlphaChannel()) {
            const QPoint tl(int(std::ceil(dest.left())), int(std::ceil(dest.top())));
            const QPoint br(int(std::floor(dest.right())), int(std::floor(dest.bottom())));
            covered = QRect(tl, QSize(br.x() - tl.x(), br.y() - tl.y())).intersected(area);
        }
        const QRegion background = e->region() - covered;
        if (!background.isEmpty()) {
            const QWidget* host = parentWidget() ? parentWidget() : this;
            const QBrush brush = host->palette().brush(host->backgroundRole());
            for (const QRect& r : background)
                p.fillRect(r, brush);
        }
        if (area.isEmpty())
            return;

        if (std::abs(ex - 1.0) < 1e-9 && std::abs(ey - 1.0) < 1e-9) {
            // One image pixel per screen pixel: copy just the exposed part.
            const QPoint o(int(std::lround(ox)), int(std::lround(oy)));
            p.drawImage(area.topLeft(), img, area.translated(-o));
        } else if (ex > 1.0 || ey > 1.0) {
            // Enlarged: sample only the part of the image that shows.
            p.setRenderHint(QPainter::SmoothPixmapTransform, true);
            const QRectF src((area.left() - ox) / ex, (area.top() - oy) / ey, area.width() / ex, area.height() / ey);
            p.drawImage(QRectF(area), img, src);
        } else {
            // Reduced: a smooth rendition made once per scale, then copied like a full-size one.
            const QSize target(std::max(1, int(std::lround(bw * ex))), std::max(1, int(std::lround(bh * ey))));
            if (FCache.size() != target || FCacheKey != img.cacheKey()) {
                FCache = img.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                FCacheKey = img.cacheKey();
            }
            const QPoint o(int(std::lround(ox)), int(std::lround(oy)));
            p.drawImage(area.topLeft(), FCache, area.translated(-o));
        }
    }

    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton)
            FPressed = true;
    }
    // The second press of a double click is no click.
    void mouseDoubleClickEvent(QMouseEvent*) override { FPressed = false; }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton || !FPressed)
            return;
        FPressed = false;
        if (rect().contains(e->position().toPoint()))
            Guard([&] { FControl->UserClick(); });
    }

    // The file a dropped URL names. Its path's bytes are decoded by the file-name rule, as the
    // folder listing decodes names, so a name that is not valid UTF-8 keeps its bytes
    // (QUrl::toLocalFile would put U+FFFD in their place). The rest as QUrl::toLocalFile does.
    static QString localFile(const QUrl& u)
    {
        if (!u.isLocalFile())
            return {};
        const QString path = DecodeFileName(QByteArray::fromPercentEncoding(u.path(QUrl::FullyEncoded).toLatin1()));
        if (!u.host().isEmpty())
            return QStringLiteral("//") + u.host() + (path.startsWith(u'/') ? path : u'/' + path);
#ifdef Q_OS_WIN
        if (path.size() > 2 && path.at(0) == u'/' && path.at(2) == u':')
            return path.mid(1);
#endif
        return path;
    }
    static QStringList localFiles(const QMimeData* m)
    {
        QStringList files;
        if (!m || !m->hasUrls())
            return files;
        for (const QUrl& u : m->urls())
            files.append(localFile(u));
        return files;
    }
    // The viewer only reads a dropped file: it takes a copy, never a move, so the source never
    // deletes what was dropped.
    static bool acceptAsCopy(QDropEvent* e)
    {
        if (!TImageControl::AcceptsDrop(localFiles(e->mimeData()))) {
            e->ignore();
            return false;
        }
        const Qt::DropActions possible = e->possibleActions();
        if (possible & Qt::CopyAction)
            e->setDropAction(Qt::CopyAction);
        else if (possible & Qt::LinkAction)
            e->setDropAction(Qt::LinkAction);
        else {
            e->ignore();
            return false;
        }
        e->accept();
        return true;
    }
    void dragEnterEvent(QDragEnterEvent* e) override { acceptAsCopy(e); }
    void dragMoveEvent(QDragMoveEvent* e) override { acceptAsCopy(e); }
    void dropEvent(QDropEvent* e) override
    {
        if (acceptAsCopy(e)) {
            const QStringList files = localFiles(e->mimeData());
            Guard([&] { FControl->UserDrop(files); });
        }
    }

private:
    bool FPressed = false;
    QImage FCache;
    qint64 FCacheKey = 0;
};

// ---- TScrollBar ----

void TScrollBar::SetValue(float v)
{
    v = std::clamp(v, 0.0f, FMax);
    if (FValue == v)
        return;
    FValue = v;
    if (FOwner)
        FOwner->UpdateScrolling();
}

// ---- TScrollBox ----

TScrollBox::TScrollBox()
{
    FHBar.FOwner = this;
    FVBar.FOwner = this;
    SetView(std::make_unique<ScrollBoxView>(this));
}

ScrollBoxView* TScrollBox::view() const { return static_cast<ScrollBoxView*>(View()); }

QWidget* TScrollBox::ChildHost() const { return view()->Viewport(); }

QSizeF TScrollBox::ContentSize() const
{
    QSizeF s(0, 0);
    for (TControl* c : Controls()) {
        float sx = 1, sy = 1;
        if (auto* ic = dynamic_cast<TImageControl*>(c)) {
            if (ic->Bitmap()->IsEmpty())
                continue; // an empty image has nothing to scroll to
            sx = ic->Scale()->X();
            sy = ic->Scale()->Y();
        }
        s.setWidth(std::max<qreal>(s.width(), c->Left() + c->Width() * sx));
        s.setHeight(std::max<qreal>(s.height(), c->Top() + c->Height() * sy));
    }
    return s;
}

namespace {

struct Bars {
    bool h = false, v = false;
};

Bars computeBars(bool show, bool autoHide, QSizeF content, float w, float h)
{
    Bars b;
    if (!show)
        return b;
    if (!autoHide)
        return {true, true};
    const float t = TScrollBox::BarThickness;
    b.h = content.width() > w;
    b.v = content.height() > h;
    if (b.h && !b.v)
        b.v = content.height() > h - t;
    if (b.v && !b.h)
        b.h = content.width() > w - t;
    return b;
}

} // namespace

float TScrollBox::ClientWidth() const
{
    const Bars b = computeBars(FShowScrollBars, FAutoHide, ContentSize(), Width(), Height());
    return std::max(0.0f, Width() - (b.v ? BarThickness : 0));
}

float TScrollBox::ClientHeight() const
{
    const Bars b = computeBars(FShowScrollBars, FAutoHide, ContentSize(), Width(), Height());
    return std::max(0.0f, Height() - (b.h ? BarThickness : 0));
}

void TScrollBox::SetShowScrollBars(bool v)
{
    if (FShowScrollBars == v)
        return;
    FShowScrollBars = v;
    UpdateScrolling();
}

void TScrollBox::SetAutoHide(bool v)
{
    if (FAutoHide == v)
        return;
    FAutoHide = v;
    UpdateScrolling();
}

void TScrollBox::UpdateScrolling()
{
    const QSizeF content = ContentSize();
    const Bars b = computeBars(FShowScrollBars, FAutoHide, content, Width(), Height());
    FHBar.FVisible = b.h;
    FVBar.FVisible = b.v;
    FHBar.FMax = std::max(0.0f, float(content.width()) - ClientWidth());
    FVBar.FMax = std::max(0.0f, float(content.height()) - ClientHeight());
    FHBar.FValue = std::clamp(FHBar.FValue, 0.0f, FHBar.FMax);
    FVBar.FValue = std::clamp(FVBar.FValue, 0.0f, FVBar.FMax);
    view()->Sync();
    for (TControl* c : Controls())
        if (c->View())
            c->View()->setGeometry(ChildViewRect(c));
}

QRect TScrollBox::ChildViewRect(const TControl* child) const
{
    float sx = 1, sy = 1;
    if (auto* ic = dynamic_cast<const TImageControl*>(child)) {
        sx = const_cast<TImageControl*>(ic)->Scale()->X();
        sy = const_cast<TImageControl*>(ic)->Scale()->Y();
    }
    const double l = child->Left() - FHBar.FValue, t = child->Top() - FVBar.FValue;
    const int x = int(std::lround(l)), y = int(std::lround(t));
    return QRect(x, y, int(std::lround(child->Width() * sx)), int(std::lround(child->Height() * sy)));
}

void TScrollBox::SyncView()
{
    TControl::SyncView();
    UpdateScrolling();
}

bool TScrollBox::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"ShowScrollBars") {
        SetShowScrollBars(FormValues::Bool(value));
    } else if (name == u"AutoHide") {
        SetAutoHide(FormValues::Bool(value));
    } else if (name == u"Viewport.Width" || name == u"Viewport.Height") {
        // The designer's record of the view area; the layout gives the real one.
    } else {
        return TControl::SetDefinitionProperty(name, value);
    }
    return true;
}

// ---- TImageControl ----

TImageControl::TImageControl()
    : FBitmap(std::make_unique<TBitmap>()), FScale([this] {
          if (Parent())
              Parent()->RealignTree({}); // re-measures the scroll box's content
          view()->DropCache();
          view()->update();
      }, 1, 1)
{
    SetView(std::make_unique<ImageView>(this));
    FBitmap->SetOnChange([this] { BitmapChanged(); });
}

TImageControl::~TImageControl() = default;

ImageView* TImageControl::view() const { return static_cast<ImageView*>(View()); }

void TImageControl::BitmapChanged()
{
    view()->DropCache();
    view()->update();
    if (FDrawn && !FBitmap->IsEmpty() && OnChange)
        OnChange(this);
}

void TImageControl::SyncView()
{
    TControl::SyncView();
    view()->update();
}

void TImageControl::UserClick()
{
    if (!FEnableOpenDialog)
        return;
    // A dialog of its own for each click, so nothing carries over from an earlier one.
    TOpenDialog dialog;
    dialog.SetFilter(TBitmapCodecManager::GetFilterString());
    dialog.SetFilterIndex(1);
    dialog.SetFileName(QString());
    dialog.SetOptions({TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing});
    if (!dialog.Execute())
        return;
    FBitmap->LoadFromFile(dialog.FileName());
}

bool TImageControl::AcceptsDrop(const QStringList& files)
{
    if (files.isEmpty() || files.first().isEmpty())
        return false;
    const QString& first = files.first();
    return FileExists(first) && TBitmapCodecManager::IsCodedExists(first);
}

void TImageControl::UserDrop(const QStringList& files)
{
    if (!AcceptsDrop(files))
        return;
    FBitmap->LoadFromFile(files.first());
}

bool TImageControl::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"EnableOpenDialog") {
        SetEnableOpenDialog(FormValues::Bool(value));
        return true;
    }
    return TControl::SetDefinitionProperty(name, value);
}
