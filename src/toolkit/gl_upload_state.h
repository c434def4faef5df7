// Texture uploads change the 2D texture binding and the pixel unpack state; drawing code that runs
// next (ours or the host's) must find them as they were.
#pragma once

#include <GL/gl.h>

namespace tolvo::toolkit {

class GLUploadStateGuard {
 public:
  GLUploadStateGuard() {
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength_);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
  }
  ~GLUploadStateGuard() {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
  }
  GLUploadStateGuard(const GLUploadStateGuard&) = delete;
  GLUploadStateGuard& operator=(const GLUploadStateGuard&) = delete;

 private:
  GLint texture_ = 0, rowLength_ = 0, alignment_ = 4;
};

// A new texture, filtered linearly, from rows packed tight (format GL_ALPHA or GL_RGBA).
inline GLuint newTexture(int w, int h, GLenum format, const void* pixels) {
  GLUploadStateGuard keep;
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
  return id;
}

}  // namespace tolvo::toolkit
