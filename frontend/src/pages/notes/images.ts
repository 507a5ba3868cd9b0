// Images pasted or dropped into a note go to the notes folder's assets through the back
// end, which answers with the path the note links to.
import { toastFailure } from "../../components/ui/toaster";
import { convertFileSrc, invoke } from "../../ipc";
import { IMAGE_TYPES, noteImageSrc } from "../../lib/notes";

/** Saves one image; its relative path, or null after telling the user. */
export async function saveImage(file: File): Promise<string | null> {
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    return await invoke<string>("note_save_image", bytes, { headers: { "x-extension": IMAGE_TYPES[file.type] } });
  } catch (e) {
    toastFailure("无法保存图片", e);
    return null;
  }
}

/** Each file in order; the paths of those saved. */
export async function saveImages(files: File[]): Promise<string[]> {
  const paths: string[] = [];
  for (const file of files) {
    const path = await saveImage(file);
    if (path !== null) paths.push(path);
  }
  return paths;
}

/** Where the web view loads a note's image from. */
export const noteImageUrl = (address: string) => noteImageSrc(address, (path) => convertFileSrc(path, "note"));
