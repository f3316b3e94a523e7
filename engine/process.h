// Starting a site script through the command interpreter named by SHELL_BIN.
#pragma once

// Starts program with the words of cmdline (quotes group a word) and does not wait.
// Returns true on success; on failure *err holds the error number.
bool start_process(const char *program, const char *cmdline, int *err);
