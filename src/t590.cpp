// Start-up block.
#include "Forms.h"
#include "Unit1.h"

// RunProgram receives the start-up lambda; its result becomes the process's exit code.
int main(int argc, char* argv[])
{
    return RunProgram(argc, argv, [] {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    });
}
