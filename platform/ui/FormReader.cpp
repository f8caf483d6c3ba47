// Reads a form definition: nested "object Name: TClass ... end" blocks of "Property = value"
// lines. Creates the controls in their order with their settings, binds their events to the
// window's methods and fills the window's fields.
#include <QRegularExpression>
#include <memory>

#include "Dialogs.h"
#include "FormValues.h"
#include "Forms.h"
#include "SysUtils.h"

namespace FormValues {

// Joins quoted pieces and #nnn codes, skipping spaces and "+" between them. For example, "'It''s'
// + #65" gives "It'sA". A quote with no closing mate ends at the end of the text without error,
// and an empty value gives an empty string.
QString String(const QString& v)
{
    QString out;
    qsizetype i = 0;
    const qsizetype n = v.size();
    while (i < n) {
        const QChar c = v.at(i);
        if (c == u'\'') {
            ++i;
            while (i < n) {
                if (v.at(i) == u'\'') {
                    if (i + 1 < n && v.at(i + 1) == u'\'') {
                        out.append(u'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out.append(v.at(i++));
            }
        } else if (c == u'#') {
            ++i;
            qsizetype start = i;
            while (i < n && v.at(i).isDigit())
                ++i;
            bool ok = false;
            // "#" with no digits leaves an empty number, which fails to convert and throws; codes
            // above 0xFFFF are refused because each code becomes one UTF-16 unit.
            const uint code = v.mid(start, i - start).toUInt(&ok);
            if (!ok || code > 0xFFFF)
                throw EConvertError(QStringLiteral("Invalid character code in the form definition: %1").arg(v));
            out.append(QChar(char16_t(code)));
        } else if (c.isSpace() || c == u'+') {
            ++i;
        } else {
            throw EConvertError(QStringLiteral("Invalid text in the form definition: %1").arg(v));
        }
    }
    return out;
}

float Float(const QString& v)
{
    bool ok = false;
    // Surrounding spaces are allowed; any other stray text fails the conversion and throws.
    const float f = v.trimmed().toFloat(&ok);
    if (!ok)
        throw EConvertError(QStringLiteral("Invalid number in the form definition: %1").arg(v));
    return f;
}

int Int(const QString& v)
{
    bool ok = false;
    const int i = v.trimmed().toInt(&ok);
    if (!ok)
        throw EConvertError(QStringLiteral("Invalid integer in the form definition: %1").arg(v));
    return i;
}

bool Bool(const QString& v)
{
    // Only the exact words "True" and "False" are read; "true" or "1" throws.
    if (v.trimmed() == u"True")
        return true;
    if (v.trimmed() == u"False")
        return false;
    throw EConvertError(QStringLiteral("Invalid Boolean in the form definition: %1").arg(v));
}

TAlignLayout Align(const QString& v)
{
    const QString a = v.trimmed();
    if (a == u"None")
        return TAlignLayout::None;
    if (a == u"Top")
        return TAlignLayout::Top;
    if (a == u"Bottom")
        return TAlignLayout::Bottom;
    if (a == u"Left")
        return TAlignLayout::Left;
    if (a == u"Right")
        return TAlignLayout::Right;
    if (a == u"Client")
        return TAlignLayout::Client;
    throw EConvertError(QStringLiteral("Invalid alignment in the form definition: %1").arg(v));
}

// "[a, b]" gives "a" and "b"; "[]" gives an empty list. Missing brackets throw, so a bare word is
// never taken as a one-item set.
QStringList Set(const QString& v)
{
    QString s = v.trimmed();
    if (!s.startsWith(u'[') || !s.endsWith(u']'))
        throw EConvertError(QStringLiteral("Invalid set in the form definition: %1").arg(v));
    s = s.mid(1, s.size() - 2);
    QStringList out;
    for (const QString& part : s.split(u',', Qt::SkipEmptyParts))
        out.append(part.trimmed());
    return out;
}

} // namespace FormValues

namespace {

// One object block of the definition. Properties keep their written order and any repeats, and
// Line is the object line's number, used for messages about this object.
struct Node {
    QString Name;
    QString ClassName;
    std::vector<std::pair<QString, QString>> Properties;
    std::vector<std::unique_ptr<Node>> Children;
    int Line = 0;
};

[[noreturn]] void fail(int line, const QString& what)
{
    throw EConvertError(QStringLiteral("Form definition, line %1: %2").arg(line).arg(what));
}

// Keeps a stack of the open objects: an object line opens a new child of the innermost open one,
// and "end" closes it. Any line that is neither an object line, "end" nor "Name = value" throws
// with its line number.
std::unique_ptr<Node> parse(const QString& text)
{
    static const QRegularExpression objectLine(QStringLiteral("^object\\s+(\\w+)\\s*:\\s*(\\w+)$"));
    static const QRegularExpression propLine(QStringLiteral("^([\\w.]+)\\s*=\\s*(.*)$"));
    // A carriage return left at a line's end is removed by the trim below.
    const QStringList lines = text.split(u'\n');
    std::unique_ptr<Node> root;
    std::vector<Node*> stack;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int lineNo = int(i) + 1;
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        if (const auto m = objectLine.match(line); m.hasMatch()) {
            auto node = std::make_unique<Node>();
            node->Name = m.captured(1);
            node->ClassName = m.captured(2);
            node->Line = lineNo;
            // The raw pointer is taken before the node is moved into its owner, so the stack can
            // still reach it.
            Node* raw = node.get();
            if (stack.empty()) {
                if (root)
                    fail(lineNo, QStringLiteral("a second top-level object"));
                root = std::move(node);
            } else {
                stack.back()->Children.push_back(std::move(node));
            }
            stack.push_back(raw);
        } else if (line == u"end") {
            if (stack.empty())
                fail(lineNo, QStringLiteral("\"end\" without an object"));
            stack.pop_back();
        } else if (const auto p = propLine.match(line); p.hasMatch()) {
            if (stack.empty())
                fail(lineNo, QStringLiteral("a property outside an object"));
            // The value is kept as text from after "=" to the line's end; the property's meaning
            // is decided later by whoever reads it.
            stack.back()->Properties.emplace_back(p.captured(1), p.captured(2));
        } else {
            fail(lineNo, QStringLiteral("cannot read \"%1\"").arg(line));
        }
    }
    if (!root || !stack.empty())
        fail(int(lines.size()), QStringLiteral("unfinished object"));
    return root;
}

std::unique_ptr<TComponent> createComponent(const QString& className)
{
    if (className == u"TStatusBar")
        return std::make_unique<TStatusBar>();
    if (className == u"TLabel")
        return std::make_unique<TLabel>();
    if (className == u"TCheckBox")
        return std::make_unique<TCheckBox>();
    if (className == u"TPanel")
        return std::make_unique<TPanel>();
    if (className == u"TListBox")
        return std::make_unique<TListBox>();
    if (className == u"TButton")
        return std::make_unique<TButton>();
    if (className == u"TComboBox")
        return std::make_unique<TComboBox>();
    if (className == u"TScrollBox")
        return std::make_unique<TScrollBox>();
    if (className == u"TImageControl")
        return std::make_unique<TImageControl>();
    if (className == u"TSplitter")
        return std::make_unique<TSplitter>();
    if (className == u"TOpenDialog")
        return std::make_unique<TOpenDialog>();
    // An unknown class gives null, and the caller turns that into an error naming the class.
    return nullptr;
}

} // namespace

class FormReader {
public:
    FormReader(TCommonCustomForm& form, const TFormClass& info) : FForm(form), FInfo(info) {}

    // The window's own properties are applied first, then its child objects are built in their
    // written order under the window's client control.
    void Read()
    {
        if (!FInfo.Definition)
            throw EConvertError(QStringLiteral("The window class has no form definition"));
        const std::unique_ptr<Node> root = parse(QString::fromUtf8(FInfo.Definition));
        FForm.SetName(root->Name);
        for (const auto& [name, value] : root->Properties)
            FormProperty(*root, name, value);
        for (const auto& child : root->Children)
            Component(*child, FForm.ClientControl());
    }

private:
    TNotifyEvent notify(const Node& node, const QString& handler)
    {
        // Handler names are looked up after trimming; each entry builds an event bound to this
        // form.
        const auto it = FInfo.NotifyMethods.find(handler.trimmed());
        if (it == FInfo.NotifyMethods.end())
            fail(node.Line, QStringLiteral("no method %1").arg(handler));
        return it->second(FForm);
    }

    void FormProperty(const Node& node, const QString& name, const QString& value)
    {
        if (name == u"Caption") {
            FForm.SetCaption(FormValues::String(value));
        } else if (name == u"ClientWidth") {
            // Each of ClientWidth and ClientHeight resizes the window at once, using the other
            // side's last value (0 until it is read).
            FClientWidth = FormValues::Int(value);
            ApplyClientSize();
        } else if (name == u"ClientHeight") {
            FClientHeight = FormValues::Int(value);
            ApplyClientSize();
        } else if (name == u"Left" || name == u"Top" || name == u"Position" || name.startsWith(u"FormFactor.") ||
                   name == u"DesignerMasterStyle") {
            // Placement stays with the window system until the settings are read; the form
            // factor and the design style serve only the designer.
        } else if (name == u"OnCreate") {
            FForm.OnCreate = notify(node, value);
        } else if (name == u"OnResize") {
            FForm.OnResize = notify(node, value);
        } else if (name == u"OnClose") {
            const auto it = FInfo.CloseMethods.find(value.trimmed());
            if (it == FInfo.CloseMethods.end())
                fail(node.Line, QStringLiteral("no close method %1").arg(value));
            FForm.OnClose = it->second(FForm);
        } else {
            fail(node.Line, QStringLiteral("unknown window property %1").arg(name));
        }
    }

    void ApplyClientSize()
    {
        const QMargins m = FForm.FrameMargins();
        // The outer size adds the frame margins to the client size: a client width of 400 with
        // 2-pixel side margins requests 404.
        FForm.SetBounds(FForm.Left(), FForm.Top(), FClientWidth + m.left() + m.right(),
                        FClientHeight + m.top() + m.bottom());
    }

    void Component(const Node& node, TControl* parent)
    {
        std::unique_ptr<TComponent> owned = createComponent(node.ClassName);
        if (!owned)
            fail(node.Line, QStringLiteral("unknown class %1").arg(node.ClassName));
        TComponent* component = owned.get();
        // The form owns the new component before any setting can throw, so a failure part way
        // through leaves it to the form's cleanup.
        FForm.FComponents.push_back(std::move(owned));
        component->SetName(node.Name);
        auto* control = dynamic_cast<TControl*>(component);
        // Only controls get a parent; a component such as TOpenDialog stays outside the control
        // tree.
        if (control)
            control->SetParent(parent);
        for (const auto& [name, value] : node.Properties) {
            // These three names are events on every class and go to Event; every other name must
            // be accepted by the component's own SetDefinitionProperty.
            if (name == u"OnChange" || name == u"OnClick" || name == u"OnResize") {
                Event(node, component, name, value);
                continue;
            }
            bool known = false;
            if (control)
                known = control->SetDefinitionProperty(name, value);
            else if (auto* dialog = dynamic_cast<TOpenDialog*>(component))
                known = dialog->SetDefinitionProperty(name, value);
            if (!known)
                fail(node.Line, QStringLiteral("unknown property %1 of %2").arg(name, node.ClassName));
        }
        const auto field = FInfo.Fields.find(node.Name);
        // A window field named like the object is filled from it; the filler returns false when
        // the component is not of the field's class.
        if (field != FInfo.Fields.end() && !field->second(FForm, component))
            fail(node.Line, QStringLiteral("field %1 is not of class %2").arg(node.Name, node.ClassName));
        for (const auto& child : node.Children) {
            // A child object under a non-control, such as a dialog, is an error at the child's
            // line.
            if (!control)
                fail(child->Line, QStringLiteral("%1 cannot hold controls").arg(node.Name));
            Component(*child, control);
        }
    }

    void Event(const Node& node, TComponent* c, const QString& name, const QString& handler)
    {
        // The handler is resolved first, so a missing method is reported even for an event the
        // component lacks.
        TNotifyEvent f = notify(node, handler);
        if (name == u"OnResize") {
            if (auto* ctl = dynamic_cast<TControl*>(c)) {
                ctl->OnResize = std::move(f);
                return;
            }
        } else if (name == u"OnClick") {
            if (auto* b = dynamic_cast<TButton*>(c)) {
                b->OnClick = std::move(f);
                return;
            }
        } else if (auto* cb = dynamic_cast<TCheckBox*>(c)) {
            cb->OnChange = std::move(f);
            return;
        } else if (auto* co = dynamic_cast<TComboBox*>(c)) {
            co->OnChange = std::move(f);
            return;
        } else if (auto* lb = dynamic_cast<TListBox*>(c)) {
            lb->OnChange = std::move(f);
            return;
        } else if (auto* ic = dynamic_cast<TImageControl*>(c)) {
            ic->OnChange = std::move(f);
            return;
        }
        // Reached when the class lacks the event, e.g. OnClick on a TLabel or OnResize on a
        // TOpenDialog.
        fail(node.Line, QStringLiteral("%1 has no event %2").arg(node.ClassName, name));
    }

    TCommonCustomForm& FForm;
    const TFormClass& FInfo;
    // Both client sides are kept between the two properties, since each one resizes with the pair.
    int FClientWidth = 0, FClientHeight = 0;
};

// A fresh reader per call; the sizes it holds last only for this one definition.
void ReadFormDefinition(TCommonCustomForm& form, const TFormClass& info) { FormReader(form, info).Read(); }
