#pragma once
namespace client { int Main(int argc, char** argv); }
