// The main window: folder history, file list, image view and status bar.
#pragma once

#include <QString>

#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"

class TForm1 : public TForm {
public: // published: filled and bound by the form definition
    TStatusBar* StatusBar1 = nullptr;
    TLabel* Label1 = nullptr;
    TPanel* Panel1 = nullptr;
    TImageControl* ImageControl1 = nullptr;
    TScrollBox* ScrollBox1 = nullptr;
    TCheckBox* CheckBox1 = nullptr;
    TListBox* ListBox1 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    TSplitter* Splitter1 = nullptr;
    TPanel* Panel2 = nullptr;
    TButton* Button1 = nullptr;
    TComboBox* ComboBox1 = nullptr;

    void FormCreate(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void FormResize(TObject* Sender);
    void ImageControl1Change(TObject* Sender);
    void Button1Click(TObject* Sender);
    void CheckBox1Change(TObject* Sender);
    void ComboBox1Change(TObject* Sender);
    void ListBox1Change(TObject* Sender);

private:
    QString AppPath;

    void ReadSettings();
    void WriteSettings();
    void FillFileList();
    void LoadImageFile(const QString& FileName);

public:
    // The published fields and methods the form definition names.
    static const TFormClass& FormClass();
    const TFormClass& ClassInfo() const override { return FormClass(); }
};

extern TForm1* Form1;
