// Base classes of the class-library layer: objects, components, events and string lists.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TComponent : public TObject {
public:
    const QString& Name() const { return FName; }
    void SetName(const QString& name) { FName = name; }

private:
    QString FName;
};

// The entries of a list box or combo box. Changing them never touches the owner's selected
// index and raises no event; the owner only refreshes its view.
class TListBoxStrings {
public:
    explicit TListBoxStrings(std::function<void()> changed) : FChanged(std::move(changed)) {}

    int Count() const { return int(FItems.size()); }
    const QString& Strings(int index) const;
    void Add(const QString& s);
    void Insert(int index, const QString& s);
    void Delete(int index);
    void Clear();
    // First entry equal to s, ASCII letters compared without regard to case, everything else
    // exactly; -1 when there is none.
    int IndexOf(const QString& s) const;
    const QStringList& List() const { return FItems; }

private:
    QStringList FItems;
    std::function<void()> FChanged;
};

// Equality of texts with ASCII letters compared without regard to case.
bool SameTextAscii(const QString& a, const QString& b);
