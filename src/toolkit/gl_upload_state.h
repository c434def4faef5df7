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

}  // namespace tolvo::toolkit
