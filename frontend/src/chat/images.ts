// Images attached to a message: only image files, at most four, scaled down to 1600 px
// on the longer side and written as PNG, or as JPEG when the PNG would be too long.
export const MAX_IMAGES = 4;
export const MAX_SIDE = 1600;
export const PNG_LIMIT = 2_500_000;
export const TOO_MANY_IMAGES = "每条消息最多附加 4 张图片。";

/** The size an image is drawn at: scaled by min(1, 1600 / longer side), rounded. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  const scale = longer > 0 ? Math.min(1, MAX_SIDE / longer) : 1;
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

/** Which of `files` to take given `attached` images so far, and whether some were left out. */
export function takeImages<T extends { type: string }>(files: readonly T[], attached: number): { take: T[]; tooMany: boolean } {
  const images = files.filter((f) => f.type.startsWith("image/"));
  const free = Math.max(0, MAX_IMAGES - attached);
  return { take: images.slice(0, free), tooMany: images.length > free };
}

export async function imageToDataUrl(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    const { width, height } = scaledSize(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("无法读取图片。");
    context.drawImage(bitmap, 0, 0, width, height);
    const png = canvas.toDataURL("image/png");
    return png.length > PNG_LIMIT ? canvas.toDataURL("image/jpeg", 0.9) : png;
  } finally {
    bitmap.close();
  }
}
