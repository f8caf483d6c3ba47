// Controls of the class-library layer. Each control keeps its own state (bounds, items,
// selection, checked, scale) and decides alone when an event is raised; its Qt widget is only a
// view of that state, updated with the widget's own signals blocked.
//
// A control and its view, the same for every control: the control owns its view (made by its
// constructor, deleted with the control), and the view points back at its control, to which it
// hands every key and mouse action that it reacts to. The view's Qt parent, the parent control's
// view, only places it on screen; the parts inside a view (scroll bars, a size grip) are that
// view's own Qt children.
#pragma once

#include <QRectF>
#include <QString>
#include <memory>
#include <vector>

#include "Classes.h"

class QWidget;
class QLabel;
class QCheckBox;
class QPushButton;
class QComboBox;
class QScrollBar;
class TBitmap;
class ListBoxView;
class ScrollBoxView;
class ImageView;

enum class TAlignLayout { None, Top, Bottom, Left, Right, Client };

// The view of a control of class C: a Qt widget of class W with a pointer back to the control.
template <class W, class C>
class TControlView : public W {
public:
    explicit TControlView(C* control) : FControl(control) {}

protected:
    C* const FControl;
};

class TControl : public TComponent {
public:
    TControl();
    ~TControl() override;

    TControl* Parent() const { return FParent; }
    void SetParent(TControl* parent);
    const std::vector<TControl*>& Controls() const { return FChildren; }
    TControl* Root();

    TAlignLayout Align() const { return FAlign; }
    void SetAlign(TAlignLayout a);

    float Left() const { return FBounds.left(); }
    float Top() const { return FBounds.top(); }
    float Width() const { return float(FBounds.width()); }
    float Height() const { return float(FBounds.height()); }
    // A negative size is taken as 0. A change of size lays the tree out again and raises
    // OnResize of every control whose size changed (this one first) before returning.
    void SetWidth(float w);
    void SetHeight(float h);
    void SetSize(float w, float h);
    void SetPosition(float x, float y);

    TNotifyEvent OnResize;

    QWidget* View() const { return FView.get(); }

    // Sets a property of the form definition; false when the control has no such property.
    virtual bool SetDefinitionProperty(const QString& name, const QString& value);

    // Lays out the whole tree this control belongs to and syncs every view; raises OnResize of
    // the controls whose size changed, in tree order, then Finally (the form's own resize).
    void RealignTree(std::vector<TControl*> changedFirst);

protected:
    // Takes the view over; called once, by the constructor.
    void SetView(std::unique_ptr<QWidget> view);
    // The widget that hosts the children's views.
    virtual QWidget* ChildHost() const { return FView.get(); }
    // The rectangle the children are aligned in, in this control's coordinates.
    virtual QRectF ContentRect() const { return QRectF(0, 0, Width(), Height()); }
    // Pushes the model to the view (geometry of this control and what it shows).
    virtual void SyncView();
    // Called after the size of this control changed, before OnResize.
    virtual void Resized() {}
    virtual void ChildGeometryChanged() {}
    // Raises OnResize.
    virtual void DoResize();
    // Geometry of a child's view inside ChildHost, in pixels.
    virtual QRect ChildViewRect(const TControl* child) const;
    bool SetBoundsRaw(const QRectF& r); // true when the size changed
    void AlignChildren(std::vector<TControl*>& changed);
    void SyncTree();
    friend class TCommonCustomForm;

private:
    TControl* FParent = nullptr;
    std::vector<TControl*> FChildren;
    TAlignLayout FAlign = TAlignLayout::None;
    QRectF FBounds{0, 0, 0, 0};
    std::unique_ptr<QWidget> FView;
};

class TPanel : public TControl {
public:
    TPanel();
};

class TStatusBar : public TControl {
public:
    TStatusBar();
    bool ShowSizeGrip() const { return FShowSizeGrip; }
    void SetShowSizeGrip(bool v);
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

protected:
    void SyncView() override;

private:
    bool FShowSizeGrip = false;
    QWidget* FGrip = nullptr;
};

class TLabel : public TControl {
public:
    TLabel();
    const QString& Text() const { return FText; }
    void SetText(const QString& text);
    bool WordWrap() const { return FWordWrap; }
    void SetWordWrap(bool v);
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

private:
    QLabel* label() const;
    QString FText;
    bool FWordWrap = true;
};

class TCheckBox : public TControl {
public:
    TCheckBox();
    const QString& Text() const { return FText; }
    void SetText(const QString& text);
    bool IsChecked() const { return FChecked; }
    // Raises OnChange after the new state is stored, only when it changes.
    void SetIsChecked(bool v);
    TNotifyEvent OnChange;
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

    // User action: the box was toggled.
    void UserToggle(bool checked);

private:
    QCheckBox* box() const;
    QString FText;
    bool FChecked = false;
};

class TButton : public TControl {
public:
    TButton();
    const QString& Text() const { return FText; }
    void SetText(const QString& text);
    void SetFontSize(float size);
    void SetFontBold(bool bold);
    TNotifyEvent OnClick;
    // Raises OnClick.
    void Click();
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

private:
    QPushButton* button() const;
    QString FText;
};

class TComboBox : public TControl {
public:
    TComboBox();
    TListBoxStrings* Items() { return &FItems; }
    int ItemIndex() const { return FItemIndex; }
    // Selects the entry at the index; when the value changes, raises OnChange before it
    // returns (the index already holds the new value); the same value raises nothing.
    void SetItemIndex(int index);
    TNotifyEvent OnChange;
    const QString& ListBoxResource() const { return FListBoxResource; }
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

    // User action: a pick (or key or wheel step) of an entry.
    void UserSelect(int index);

private:
    void ItemsChanged();
    void RefreshView();
    void SyncSelection();
    QComboBox* combo() const;
    bool FRefreshPending = false;
    TListBoxStrings FItems;
    int FItemIndex = -1;
    QString FListBoxResource;
};

class TListBox : public TControl {
public:
    TListBox();
    TListBoxStrings* Items() { return &FItems; }
    // The selected index as stored, whether or not an entry stands there.
    int ItemIndex() const { return FItemIndex; }
    // Raises OnChange when the value changes.
    void SetItemIndex(int index);
    TNotifyEvent OnChange;
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

    // User actions: a click on an entry, or a selection key.
    void UserSelect(int index);
    enum class Step { Up, Down, PageUp, PageDown, Home, End };
    void UserStep(Step step, int pageRows);

private:
    friend class ListBoxView;
    void ItemsChanged(bool cleared);
    ListBoxView* view() const;
    TListBoxStrings FItems;
    int FItemIndex = -1;
};

class TSplitter : public TControl {
public:
    TSplitter();
    float MinSize() const { return FMinSize; }
    void SetMinSize(float v) { FMinSize = v; }
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

    // The control the splitter resizes: the neighbour on its left among the left-aligned
    // siblings.
    TControl* Neighbour() const;
    // User action: drag the splitter so the neighbour gets the width, held between MinSize and
    // the parent's width less the splitter and MinSize.
    void UserDrag(float neighbourWidth);

private:
    float FMinSize = 30;
};

class TPosition {
public:
    explicit TPosition(std::function<void()> changed, float x = 0, float y = 0)
        : FX(x), FY(y), FChanged(std::move(changed)) {}
    float X() const { return FX; }
    float Y() const { return FY; }
    void SetX(float v);
    void SetY(float v);

private:
    float FX, FY;
    std::function<void()> FChanged;
};

class TScrollBox;

class TScrollBar {
public:
    float Value() const { return FValue; }
    // Clamped to the scroll range.
    void SetValue(float v);
    float Max() const { return FMax; }
    bool Visible() const { return FVisible; }

private:
    friend class TScrollBox;
    TScrollBox* FOwner = nullptr;
    float FValue = 0;
    float FMax = 0;
    bool FVisible = false;
};

class TScrollBox : public TControl {
public:
    static constexpr float BarThickness = 16;

    TScrollBox();
    bool ShowScrollBars() const { return FShowScrollBars; }
    void SetShowScrollBars(bool v);
    bool AutoHide() const { return FAutoHide; }
    void SetAutoHide(bool v);
    // The view area: the inside less the room of each shown bar.
    float ClientWidth() const;
    float ClientHeight() const;
    TScrollBar* HScrollBar() { return &FHBar; }
    TScrollBar* VScrollBar() { return &FVBar; }
    // The extent of the content: the right and bottom edges of the children, scale included;
    // an image control without an image adds nothing.
    QSizeF ContentSize() const;
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

    // Re-measures the content, shows or hides the bars and clamps the positions.
    void UpdateScrolling();

protected:
    QWidget* ChildHost() const override;
    QRect ChildViewRect(const TControl* child) const override;
    void SyncView() override;
    void Resized() override { UpdateScrolling(); }
    void ChildGeometryChanged() override { UpdateScrolling(); }

private:
    friend class TScrollBar;
    friend class ScrollBoxView;
    ScrollBoxView* view() const;
    bool FShowScrollBars = true;
    bool FAutoHide = true;
    TScrollBar FHBar, FVBar;
};

class TImageControl : public TControl {
public:
    TImageControl();
    ~TImageControl() override;
    TBitmap* Bitmap() const { return FBitmap.get(); }
    TPosition* Scale() { return &FScale; }
    bool EnableOpenDialog() const { return FEnableOpenDialog; }
    void SetEnableOpenDialog(bool v) { FEnableOpenDialog = v; }
    TNotifyEvent OnChange;
    bool SetDefinitionProperty(const QString& name, const QString& value) override;

    // User actions: a click opens the control's own open-file dialog; a drop loads a file.
    void UserClick();
    // Whether a drag carrying these files is accepted: the first one exists and a codec takes
    // its extension exactly (any letter case).
    static bool AcceptsDrop(const QStringList& files);
    void UserDrop(const QStringList& files);

    // Whether the control has been drawn once; its bitmap's changes raise OnChange from then on.
    bool Drawn() const { return FDrawn; }
    void MarkDrawn() { FDrawn = true; }

protected:
    void SyncView() override;

private:
    void BitmapChanged();
    ImageView* view() const;
    std::unique_ptr<TBitmap> FBitmap;
    TPosition FScale;
    bool FEnableOpenDialog = true;
    bool FDrawn = false;
};
