// A Rust program that brings the maintenance layer up and writes through a
// null pointer in a generic function called from a method: its frames are
// the program's, in either mangling, and the standard library's, in v0.
use std::hint::black_box;

extern "C" {
    fn vorn_frame_main() -> i32;
}

#[inline(never)]
fn write_through<T: Copy>(value: T) {
    let target: *mut T = black_box(std::ptr::null_mut());
    unsafe { std::ptr::write_volatile(target, value) }; // crash-line: rust-null
}

struct Holder {
    n: u64,
}

impl Holder {
    #[inline(never)]
    fn poke(&self) {
        write_through(self.n); // crash-line: rust-poke
    }
}

fn main() {
    if unsafe { vorn_frame_main() } != 0 {
        std::process::exit(2);
    }
    let holder = Holder { n: black_box(42) };
    holder.poke();
}
