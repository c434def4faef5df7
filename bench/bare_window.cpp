// The yardstick of the window benchmark: a bare GLFW + OpenGL 2 + ImGui window of the window's
// size and background that draws only when an event comes, as an idle desktop program should.
//   bare_window [frames-file]   writes the number of frames drawn after each frame
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* framesFile = argc > 1 ? argv[1] : nullptr;
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  GLFWwindow* win = glfwCreateWindow(400, 640, "TOLVO-VPN", nullptr, nullptr);
  if (!win) return 1;
  glfwMakeContextCurrent(win);
  glfwSwapInterval(0);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(win, true);
  ImGui_ImplOpenGL2_Init();
  unsigned long frames = 0;
  while (!glfwWindowShouldClose(win)) {
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(20, 60));
    ImGui::Begin("bare");
    ImGui::Text("Отключено");
    ImGui::Button("ВКЛ");
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(win, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 16 / 255.f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(win);
    ++frames;
    if (framesFile)
      if (FILE* f = std::fopen(framesFile, "w")) {
        std::fprintf(f, "%lu\n", frames);
        std::fclose(f);
      }
    // ImGui needs a second frame to settle a press; after that the loop sleeps until an event.
    if (frames < 3)
      glfwPollEvents();
    else
      glfwWaitEvents();
  }
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(win);
  glfwTerminate();
  return 0;
}
