#pragma once
// The main window; built in the window task.
